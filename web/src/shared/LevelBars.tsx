import { useEffect, useLayoutEffect, useRef } from "react";
import {
  barColor,
  barMotion,
  barStep,
  barTarget,
  barTargetIsSteady,
  barTransform,
  barWaves,
} from "./bars";

export interface LevelBarsProps {
  level: number | null;
  active: boolean;
  bars?: number;
  gradient?: boolean;
  className?: string;
  title?: string;
  hidden?: boolean;
}

// Microphone level as a row of bars. The motion runs on display frames and writes each bar's
// transform itself, so a level event re-renders nothing but the props it changed; a change of
// the bar count starts the motion afresh. Once every bar has come to rest on a target that time
// does not move (it reads as that target, to the written three decimals), the bars stop asking
// for frames, which would otherwise wake the page and the shell 60 times a second for nothing
// (closing the last invisible thousandths took some hundred frames after every phrase); a
// change of `level` or `active` that can move a bar asks again.
export function LevelBars({
  level,
  active,
  bars = 5,
  gradient = false,
  className,
  title,
  hidden,
}: LevelBarsProps) {
  const elements = useRef<(HTMLSpanElement | null)[]>([]);
  const latest = useRef({ level, active });
  const wake = useRef(() => {});

  useEffect(() => {
    const waves = barWaves(bars);
    const heights: number[] = waves.map(() => barMotion.start);
    heights.forEach((height, i) => {
      const bar = elements.current[i];
      if (bar) bar.style.transform = barTransform(height);
    });
    let frame = 0; // the pending request, 0 when there is none
    // Whether the next frame would change a bar, whatever its time.
    const moving = () => {
      const { level: now, active: live } = latest.current;
      return heights.some((height, i) => {
        if (!barTargetIsSteady(live, now, i, bars)) return true;
        return barStep(height, barTarget(live, now, i, bars, waves[i], 0)) !== height;
      });
    };
    const tick = (timestamp: number) => {
      const seconds = timestamp / 1000;
      const { level: now, active: live } = latest.current;
      let moved = false;
      for (let i = 0; i < heights.length; i++) {
        const target = barTarget(live, now, i, bars, waves[i], seconds);
        const steady = barTargetIsSteady(live, now, i, bars);
        let height = barStep(heights[i], target);
        // Once a bar reads as its steady target, the rest of its way cannot show: it is there.
        if (steady && barTransform(height) === barTransform(target)) height = target;
        moved ||= height !== heights[i] || !steady;
        heights[i] = height;
        const bar = elements.current[i];
        if (bar) bar.style.transform = barTransform(height);
      }
      frame = moved ? requestAnimationFrame(tick) : 0;
    };
    frame = requestAnimationFrame(tick);
    wake.current = () => {
      if (frame === 0 && moving()) frame = requestAnimationFrame(tick);
    };
    return () => {
      cancelAnimationFrame(frame);
      wake.current = () => {};
    };
  }, [bars]);

  // Before the next frame, whose tick reads it: a level set in one task is on that frame.
  useLayoutEffect(() => {
    latest.current = { level, active };
    wake.current();
  }, [level, active]);

  const count = Math.max(0, bars);
  return (
    <span
      className={className ? `vbars ${className}` : "vbars"}
      aria-hidden="true"
      title={title}
      hidden={hidden}
    >
      {Array.from({ length: count }, (_, i) => (
        <span
          key={i}
          className="vbar"
          ref={(element) => {
            elements.current[i] = element;
          }}
          style={gradient ? { background: barColor(i, count) } : undefined}
        />
      ))}
    </span>
  );
}
