import { useEffect, useRef } from "react";
import { barColor, barMotion, barStep, barTarget, barTransform, barWaves } from "./bars";

export interface LevelBarsProps {
  level: number | null;
  active: boolean;
  bars?: number;
  gradient?: boolean;
  className?: string;
  title?: string;
}

// Microphone level as a row of bars. The motion runs on display frames and writes each bar's
// transform itself, so a level event re-renders nothing but the props it changed; a change of
// the bar count starts the motion afresh.
export function LevelBars({
  level,
  active,
  bars = 5,
  gradient = false,
  className,
  title,
}: LevelBarsProps) {
  const elements = useRef<(HTMLSpanElement | null)[]>([]);
  const latest = useRef({ level, active });
  latest.current = { level, active };

  useEffect(() => {
    const waves = barWaves(bars);
    const heights: number[] = waves.map(() => barMotion.start);
    heights.forEach((height, i) => {
      const bar = elements.current[i];
      if (bar) bar.style.transform = barTransform(height);
    });
    let frame = 0;
    const tick = (timestamp: number) => {
      const seconds = timestamp / 1000;
      const { level: now, active: live } = latest.current;
      for (let i = 0; i < heights.length; i++) {
        heights[i] = barStep(heights[i], barTarget(live, now, i, bars, waves[i], seconds));
        const bar = elements.current[i];
        if (bar) bar.style.transform = barTransform(heights[i]);
      }
      frame = requestAnimationFrame(tick);
    };
    frame = requestAnimationFrame(tick);
    return () => cancelAnimationFrame(frame);
  }, [bars]);

  const count = Math.max(0, bars);
  return (
    <span className={className ? `vbars ${className}` : "vbars"} aria-hidden="true" title={title}>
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
