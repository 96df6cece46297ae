import { cleanup, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { LevelBars } from "../../src/shared";

// Bars that have come to rest stop asking for display frames as soon as what they show can no
// longer change: after a phrase the pill's bars settle within a few frames, not a hundred.
describe("LevelBars at rest", () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["requestAnimationFrame", "cancelAnimationFrame", "performance"] });
  });
  afterEach(() => {
    cleanup();
    vi.useRealTimers();
  });

  const transforms = (container: HTMLElement) =>
    [...container.querySelectorAll<HTMLElement>(".vbar")].map((bar) => bar.style.transform);

  // Frames until no frame is asked for any more, and what each one showed.
  const framesUntilRest = (container: HTMLElement) => {
    const shown: string[][] = [];
    while (vi.getTimerCount() > 0 && shown.length < 500) {
      vi.advanceTimersToNextFrame();
      shown.push(transforms(container));
    }
    return shown;
  };

  it.each([
    ["resting", { level: 0.7, active: false }, "scaleY(0.050)"],
    ["active below the floor", { level: 0, active: true }, "scaleY(0.080)"],
  ])("stops once %s bars read as their target", (_, props, target) => {
    const { container } = render(<LevelBars {...props} bars={9} />);
    const shown = framesUntilRest(container);
    expect(shown.length).toBeLessThan(20);
    expect(shown.at(-1)).toEqual(Array(9).fill(target));
    // The last frames changed nothing on the screen: the bars read as their target before.
    expect(shown.at(-2)).toEqual(Array(9).fill(target));
  });

  it("moves on from its target when it comes to life again", () => {
    const { container, rerender } = render(<LevelBars level={0} active={false} />);
    framesUntilRest(container);
    rerender(<LevelBars level={0} active />);
    vi.advanceTimersToNextFrame();
    expect(transforms(container)).toEqual(Array(5).fill("scaleY(0.059)"));
  });
});
