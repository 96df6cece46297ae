// Text for sizes, key caps and captured shortcuts. Pure, so a table of cases covers them.

const bytesPerMb = 1_048_576;

// A setting's fraction as a whole percentage, halves upward. The fraction counts as the decimal
// it is written as: 0.145 is 14.5 %, although its double times 100 lies just under that.
export function roundPercent(fraction: number): number {
  return Math.round(Number((fraction * 100).toPrecision(12)));
}

export function formatMb(bytes: number): string {
  if (!(bytes > 0)) return "0 MB";
  return `${Math.round(bytes / bytesPerMb)} MB`;
}

// How the parts of an accelerator read on a key cap; any other part is shown as it is.
export const acceleratorLabels: Readonly<Record<string, string>> = {
  CommandOrControl: "Ctrl",
  CmdOrCtrl: "Ctrl",
  Control: "Ctrl",
  Alt: "Alt",
  Option: "Alt",
  Shift: "Shift",
  // The logo key, by the name the desktop gives it.
  Super: "Super",
  Meta: "Super",
};

// Own keys only: a part such as "constructor" must not pick up an inherited member.
function labelOf(part: string): string {
  return Object.prototype.hasOwnProperty.call(acceleratorLabels, part)
    ? acceleratorLabels[part]
    : part;
}

export function formatAccelerator(accelerator: string): string[] {
  return accelerator.split("+").map(labelOf);
}

// The parts of a key-down that make a shortcut; typed by shape so a plain object will do.
export interface KeyChord {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

const modifierKeys = new Set(["Control", "Shift", "Alt", "Meta", "OS", "Dead"]);

function acceleratorKey(key: string): string {
  if (key === " ") return "Space";
  if (key.startsWith("Arrow")) return key.slice("Arrow".length);
  // Counted in code points, so a character outside the basic plane is still one character.
  if (Array.from(key).length === 1) return key.toUpperCase();
  return key.charAt(0).toUpperCase() + key.slice(1);
}

// A lone modifier (or a dead key) is no shortcut yet: the result is null and capture goes on.
export function keyEventToAccelerator(event: KeyChord): string | null {
  if (modifierKeys.has(event.key)) return null;
  const parts: string[] = [];
  if (event.ctrlKey || event.metaKey) parts.push("CommandOrControl");
  if (event.altKey) parts.push("Alt");
  if (event.shiftKey) parts.push("Shift");
  parts.push(acceleratorKey(event.key));
  return parts.join("+");
}
