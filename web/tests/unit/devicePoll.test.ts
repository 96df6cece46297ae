import { describe, expect, it, vi } from "vitest";
import { createFacts, sameEntry } from "../../src/dashboard/facts";

// The device poll answers every 3 s while a speech server runs, nearly always with the names it
// gave before; such an answer must not render the dashboard again.
describe("the dashboard's facts", () => {
  it.each([
    [["Mic A", "Mic B"], ["Mic A", "Mic B"], true],
    [[], [], true],
    [["Mic A", "Mic B"], ["Mic B", "Mic A"], false],
    [["Mic A"], ["Mic A", "Mic B"], false],
    [["Mic A"], "Mic A", false],
    [[{ id: "a" }], [{ id: "a" }], false],
    [null, null, true],
  ] as const)("takes %j and %j as the same entry: %s", (was, now, same) => {
    expect(sameEntry(was, now)).toBe(same);
  });

  it("tells its readers of a new list of names, not of the same names again", () => {
    const facts = createFacts();
    const heard = vi.fn();
    facts.subscribe(heard);
    facts.change({ inputDevices: ["Mic A"] });
    facts.change({ inputDevices: ["Mic A"] });
    expect(heard).toHaveBeenCalledTimes(1);
    facts.change({ inputDevices: ["Mic A", "Mic B"] });
    expect(heard).toHaveBeenCalledTimes(2);
    expect(facts.get().inputDevices).toEqual(["Mic A", "Mic B"]);
  });
});
