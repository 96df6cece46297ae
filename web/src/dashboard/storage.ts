// The user's settings, hotkey and start-on-launch flag live in the web view's local storage;
// the back end keeps none of them and learns them from the page's pushes.

import type { Config } from "../ipc";

export const storageKeys = {
  config: "halvet-lirra-config",
  hotkey: "halvet-lirra-hotkey",
  autostart: "halvet-lirra-autostart",
} as const;

export const defaultHotkey = "F4";

// The page's own defaults; its model differs from the back end's built-in one on purpose.
export const defaultSettings: Readonly<Config> = Object.freeze({
  device: null,
  mode: "toggle",
  language: "en",
  output: "paste",
  cleanup: true,
  vadSensitivity: 0.6,
  silenceMs: 700,
  modelId: "small.en",
  hideWidgetWhenIdle: false,
  ducking: "off",
  playCues: true,
  cueVolume: 1,
  cueSound: "glass",
  cueDevice: null,
});

function read(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

function write(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // a full or refused storage keeps the old value; the page goes on with its state
  }
}

// Stored keys replace the defaults, missing ones keep them, unknown ones travel along.
export function loadSettings(): Config {
  const text = read(storageKeys.config);
  if (text === null || text === "") return { ...defaultSettings };
  try {
    const stored: unknown = JSON.parse(text);
    if (stored === null || typeof stored !== "object" || Array.isArray(stored)) {
      return { ...defaultSettings };
    }
    return { ...defaultSettings, ...(stored as Partial<Config>) };
  } catch {
    return { ...defaultSettings };
  }
}

export function saveSettings(settings: Config): void {
  write(storageKeys.config, JSON.stringify(settings));
}

export function loadHotkey(): string {
  const text = read(storageKeys.hotkey);
  return text === null || text === "" ? defaultHotkey : text;
}

export function saveHotkey(accelerator: string): void {
  write(storageKeys.hotkey, accelerator);
}

export function loadAutostart(): boolean {
  return read(storageKeys.autostart) !== "0";
}

export function saveAutostart(on: boolean): void {
  write(storageKeys.autostart, on ? "1" : "0");
}
