import { Profiler } from "react";
import { act, cleanup, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { barColor, barEnvelope, LevelBars, levelGradientStops, percentOf } from "../../src/shared";
import type { LevelBarsProps } from "../../src/shared";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("bar envelope and colours", () => {
  it("shapes 5 and 9 bars from 0.5 at the ends to 1 in the middle", () => {
    const envelope = (n: number) => Array.from({ length: n }, (_, i) => barEnvelope(i, n));
    expect(envelope(5)).toEqual([0.5, 0.875, 1, 0.875, 0.5]);
    expect(envelope(9)).toEqual([0.5, 0.71875, 0.875, 0.96875, 1, 0.96875, 0.875, 0.71875, 0.5]);
  });

  it("colours 9 bars along the three stops, halves rounding up", () => {
    expect(levelGradientStops).toEqual([
      [70, 214, 164],
      [245, 185, 74],
      [255, 90, 110],
    ]);
    expect(Array.from({ length: 9 }, (_, i) => barColor(i, 9))).toEqual([
      "rgb(70, 214, 164)",
      "rgb(114, 207, 142)",
      "rgb(158, 200, 119)",
      "rgb(201, 192, 97)",
      "rgb(245, 185, 74)",
      "rgb(248, 161, 83)",
      "rgb(250, 138, 92)",
      "rgb(253, 114, 101)",
      "rgb(255, 90, 110)",
    ]);
  });

  it.each([1, 0])("gives a row of %i bars envelope 1 and the first stop's colour", (n) => {
    expect(barEnvelope(0, n)).toBe(1);
    expect(barColor(0, n)).toBe("rgb(70, 214, 164)");
  });
});

describe("percentOf", () => {
  it.each([
    // True halves, which floating point puts just under the half.
    [29, 200, 15],
    [57, 200, 29],
    [145, 1000, 15],
    [1, 200, 1],
    [5_242_880, 10_485_760, 50],
    // Just either side of a half.
    [289, 2000, 14],
    [291, 2000, 15],
    [0, 200, 0],
    [199, 200, 100],
    [200, 200, 100],
    // The largest model's size in bytes.
    [452_267_760, 3_119_088_000, 15],
    [452_267_759, 3_119_088_000, 14],
  ])("%d of %d is %d %", (part, whole, percent) => {
    expect(percentOf(part, whole)).toBe(percent);
  });
});

describe("LevelBars", () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["requestAnimationFrame", "cancelAnimationFrame", "performance"] });
  });

  const transforms = (container: HTMLElement) =>
    [...container.querySelectorAll<HTMLElement>(".vbar")].map((bar) => bar.style.transform);
  const heights = (container: HTMLElement) =>
    transforms(container).map((transform) => Number(/scaleY\((.*)\)/.exec(transform)![1]));
  const frames = (n: number) => {
    for (let k = 0; k < n; k++) vi.advanceTimersToNextFrame();
  };

  it("renders the outer element and one bar per count", () => {
    const { container, rerender } = render(<LevelBars level={0} active={false} />);
    let outer = container.firstElementChild!;
    expect(outer.className).toBe("vbars");
    expect(outer.getAttribute("aria-hidden")).toBe("true");
    expect(outer.hasAttribute("title")).toBe(false);
    expect(outer.querySelectorAll(":scope > .vbar")).toHaveLength(5);

    rerender(
      <LevelBars
        level={0}
        active={false}
        bars={9}
        className="node-bars"
        title="Microphone level"
      />,
    );
    outer = container.firstElementChild!;
    expect(outer.className).toBe("vbars node-bars");
    expect(outer.getAttribute("title")).toBe("Microphone level");
    expect(outer.querySelectorAll(":scope > .vbar")).toHaveLength(9);
  });

  it("gives each bar its gradient colour as inline background, and none without", () => {
    const { container, rerender } = render(<LevelBars level={0} active={false} bars={9} />);
    const bars = () => [...container.querySelectorAll<HTMLElement>(".vbar")];
    expect(bars().map((bar) => bar.style.background)).toEqual(Array(9).fill(""));

    rerender(<LevelBars level={0} active={false} bars={9} gradient />);
    expect(bars().map((bar) => bar.style.background)).toEqual(
      Array.from({ length: 9 }, (_, i) => barColor(i, 9)),
    );
  });

  it("settles inactive bars from 0.06 towards 0.05, 0.3 of the gap per frame", () => {
    const { container } = render(<LevelBars level={1} active={false} />);
    expect(transforms(container)).toEqual(Array(5).fill("scaleY(0.060)"));
    const seen: string[] = [];
    for (let k = 0; k < 4; k++) {
      vi.advanceTimersToNextFrame();
      seen.push(transforms(container)[0]);
      expect(new Set(transforms(container)).size).toBe(1);
    }
    expect(seen).toEqual(["scaleY(0.057)", "scaleY(0.055)", "scaleY(0.053)", "scaleY(0.052)"]);
    frames(30);
    expect(transforms(container)).toEqual(Array(5).fill("scaleY(0.050)"));
  });

  it.each([0, null])("settles active bars with level %s at 0.08", (level) => {
    const { container } = render(<LevelBars level={level} active bars={9} />);
    vi.advanceTimersToNextFrame();
    expect(transforms(container)).toEqual(Array(9).fill("scaleY(0.066)"));
    frames(40);
    expect(transforms(container)).toEqual(Array(9).fill("scaleY(0.080)"));
  });

  it("moves the middle bar within 0.6–1 and the outer ones within 0.3–0.75 at level 1", () => {
    const { container } = render(<LevelBars level={1} active />);
    frames(40);
    const middle: number[] = [];
    const outer: number[] = [];
    for (let k = 0; k < 300; k++) {
      vi.advanceTimersToNextFrame();
      const h = heights(container);
      middle.push(h[2]);
      outer.push(h[0], h[4]);
    }
    expect(Math.min(...middle)).toBeGreaterThanOrEqual(0.6);
    expect(Math.max(...middle)).toBe(1);
    expect(Math.min(...outer)).toBeGreaterThanOrEqual(0.3);
    expect(Math.max(...outer)).toBeLessThanOrEqual(0.75);
    expect(Math.max(...outer) - Math.min(...outer)).toBeGreaterThan(0.2);
  });

  it("restarts from 0.06 when the bar count changes, cancelling the old frame", () => {
    const { container, rerender } = render(<LevelBars level={0} active={false} />);
    frames(3);
    expect(transforms(container)[0]).toBe("scaleY(0.053)");

    rerender(<LevelBars level={0} active={false} bars={7} />);
    expect(transforms(container)).toEqual(Array(7).fill("scaleY(0.060)"));
    expect(vi.getTimerCount()).toBe(1);
    vi.advanceTimersToNextFrame();
    expect(transforms(container)).toEqual(Array(7).fill("scaleY(0.057)"));
  });

  it("follows level, activity and looks without restarting or re-rendering per frame", async () => {
    let renders = 0;
    const show = (props: LevelBarsProps) => (
      <Profiler id="bars" onRender={() => (renders += 1)}>
        <LevelBars {...props} />
      </Profiler>
    );
    const { container, rerender } = render(show({ level: 0, active: false }));
    frames(3);
    const bars = [...container.querySelectorAll(".vbar")];

    rerender(show({ level: 0, active: true, gradient: true, className: "x", title: "t" }));
    expect(vi.getTimerCount()).toBe(1);
    expect(transforms(container)[0]).toBe("scaleY(0.053)");
    vi.advanceTimersToNextFrame();
    // 0.05343 + (0.08 − 0.05343) × 0.3: it heads for the active floor from where it was
    expect(transforms(container)[0]).toBe("scaleY(0.061)");

    const before = renders;
    frames(20);
    await act(flush);
    expect(renders).toBe(before);
    expect([...container.querySelectorAll(".vbar")]).toEqual(bars);
  });

  it("stops asking for frames once at rest, and asks again when a change can move a bar", () => {
    const { container, rerender } = render(<LevelBars level={0} active={false} />);
    frames(200);
    expect(transforms(container)).toEqual(Array(5).fill("scaleY(0.050)"));
    expect(vi.getTimerCount()).toBe(0);

    // At rest a level does nothing, and active with a level too small to clear the floor heads
    // for the floor and stops there again.
    rerender(<LevelBars level={0.9} active={false} />);
    expect(vi.getTimerCount()).toBe(0);
    rerender(<LevelBars level={0.01} active />);
    expect(vi.getTimerCount()).toBe(1);
    vi.advanceTimersToNextFrame();
    expect(transforms(container)[0]).toBe("scaleY(0.059)");
    frames(200);
    expect(transforms(container)).toEqual(Array(5).fill("scaleY(0.080)"));
    expect(vi.getTimerCount()).toBe(0);

    // A level the wobble shows through keeps the frames coming.
    rerender(<LevelBars level={1} active />);
    frames(200);
    expect(vi.getTimerCount()).toBe(1);
    expect(new Set(transforms(container)).size).toBeGreaterThan(1);
  });

  it("cancels its frame when it goes away", () => {
    const { unmount } = render(<LevelBars level={0.5} active />);
    frames(2);
    expect(vi.getTimerCount()).toBe(1);
    unmount();
    expect(vi.getTimerCount()).toBe(0);
  });
});
