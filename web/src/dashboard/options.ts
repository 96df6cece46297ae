// The choices the dashboard offers, in the order they are shown.

import type { CueSound, Ducking, Mode, Output } from "../ipc";

export interface Choice<T extends string> {
  value: T;
  label: string;
  hint?: string;
}

export const modeOptions: readonly Choice<Mode>[] = [
  { value: "push_to_talk", label: "Push-to-talk" },
  { value: "toggle", label: "Toggle" },
  { value: "continuous", label: "Continuous" },
];

export const outputOptions: readonly Choice<Output>[] = [
  {
    value: "paste",
    label: "Paste",
    hint: "Pastes into the focused app (Ctrl+V). Best for most apps.",
  },
  {
    value: "type",
    label: "Type",
    hint: "Types it out key by key. Use if an app ignores paste.",
  },
  {
    value: "clipboard",
    label: "Clipboard",
    hint: "Copies to your clipboard only — paste it yourself.",
  },
];

export const duckingOptions: readonly Choice<Ducking>[] = [
  { value: "off", label: "Leave alone", hint: "Other apps keep playing at full volume." },
  {
    value: "mute",
    label: "Mute",
    hint: "Silences other apps while you dictate, then unmutes.",
  },
  {
    value: "duck",
    label: "Lower",
    hint: "Drops other apps to a low volume while you dictate, then restores it.",
  },
];

export const cueSoundOptions: readonly Choice<CueSound>[] = [
  { value: "glass", label: "Glass" },
  { value: "click", label: "Click" },
];

export const languageOptions: readonly Choice<string>[] = [
  { value: "auto", label: "Auto-detect" },
  { value: "en", label: "English" },
  { value: "es", label: "Spanish" },
  { value: "fr", label: "French" },
  { value: "de", label: "German" },
  { value: "it", label: "Italian" },
  { value: "pt", label: "Portuguese" },
  { value: "nl", label: "Dutch" },
  { value: "ru", label: "Russian" },
  { value: "zh", label: "Chinese" },
  { value: "ja", label: "Japanese" },
  { value: "ko", label: "Korean" },
];

export function hintOf<T extends string>(
  options: readonly Choice<T>[],
  value: T,
): string | undefined {
  return options.find((option) => option.value === value)?.hint;
}
