import { describe, expect, it } from "vitest";
import {
  formatAccelerator,
  formatMb,
  keyEventToAccelerator,
  roundPercent,
} from "../../src/dashboard/format";
import type { KeyChord } from "../../src/dashboard/format";

describe("formatMb", () => {
  it.each([
    [0, "0 MB"],
    [-5, "0 MB"],
    [Number.NaN, "0 MB"],
    [1_572_864, "2 MB"], // 1.5 MiB: a half goes up
    [1_572_863, "1 MB"],
    [466 * 1_048_576, "466 MB"],
    [1, "0 MB"],
  ])("%d bytes read %s", (bytes, text) => {
    expect(formatMb(bytes)).toBe(text);
  });
});

describe("roundPercent", () => {
  it.each([
    [0.6, 60],
    [0.005, 1],
    [0.35, 35],
    // Halves as written, whose doubles times 100 fall just under them.
    [0.145, 15],
    [0.285, 29],
    [0.575, 58],
    [0.144, 14],
    [1, 100],
    [0, 0],
  ])("%d gives %d", (fraction, percent) => {
    expect(roundPercent(fraction)).toBe(percent);
  });
});

describe("formatAccelerator", () => {
  it.each([
    ["CommandOrControl+Shift+Space", ["Ctrl", "Shift", "Space"]],
    ["F4", ["F4"]],
    ["CmdOrCtrl+Alt+K", ["Ctrl", "Alt", "K"]],
    ["Control+Option+Super+Meta+X", ["Ctrl", "Alt", "Super", "Super", "X"]],
    // Parts it has no label for, including names of object members, pass through.
    ["constructor+toString", ["constructor", "toString"]],
  ])("%s shows %j", (accelerator, caps) => {
    expect(formatAccelerator(accelerator)).toEqual(caps);
  });
});

describe("keyEventToAccelerator", () => {
  const chord = (key: string, held: Partial<KeyChord> = {}): KeyChord => ({
    key,
    ctrlKey: false,
    metaKey: false,
    altKey: false,
    shiftKey: false,
    ...held,
  });

  it.each([
    [chord(" "), "Space"],
    [chord("ArrowUp"), "Up"],
    [chord("ArrowLeft", { altKey: true }), "Alt+Left"],
    [chord("a"), "A"],
    [chord("F4"), "F4"],
    [chord("Enter"), "Enter"],
    [chord("tab"), "Tab"],
    [chord("!", { shiftKey: true }), "Shift+!"],
    [chord("é"), "É"],
    [chord("k", { ctrlKey: true }), "CommandOrControl+K"],
    [chord("k", { metaKey: true }), "CommandOrControl+K"],
    [chord("K", { ctrlKey: true, metaKey: true }), "CommandOrControl+K"],
    [chord("K", { ctrlKey: true, shiftKey: true }), "CommandOrControl+Shift+K"],
    [chord("x", { shiftKey: true, altKey: true, ctrlKey: true }), "CommandOrControl+Alt+Shift+X"],
  ])("%j gives %s", (event, accelerator) => {
    expect(keyEventToAccelerator(event)).toBe(accelerator);
  });

  it.each(["Control", "Shift", "Alt", "Meta", "OS", "Dead"])(
    "a lone %s gives nothing, even with modifiers held",
    (key) => {
      expect(keyEventToAccelerator(chord(key))).toBeNull();
      expect(keyEventToAccelerator(chord(key, { ctrlKey: true, shiftKey: true }))).toBeNull();
    },
  );
});
