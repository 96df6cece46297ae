// The shell's page interface. The shell puts `window.__LIRRA__` into both pages before any of
// their scripts run; everything the pages say to the back end passes through it.

import type { Unlisten } from "./types";

export interface CurrentWindow {
  show(): Promise<void>;
  setFocus(): Promise<void>;
  minimize(): Promise<void>;
  close(): Promise<void>;
  startDragging(): Promise<void>;
  toggleMaximize(): Promise<void>;
}

export interface ShellBridge {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten>;
  window: CurrentWindow;
}

declare global {
  interface Window {
    __LIRRA__?: ShellBridge;
  }
}

const missing = "the page bridge is not available";

// Looked up at each use: a page opened outside the program has no bridge, and every call then
// fails the way a rejected command does.
export function shellBridge(): ShellBridge {
  const bridge = typeof window === "undefined" ? undefined : window.__LIRRA__;
  if (!bridge) {
    return {
      invoke: () => Promise.reject(missing),
      listen: () => Promise.reject(missing),
      window: absentWindow,
    };
  }
  return bridge;
}

const refuse = () => Promise.reject(missing);
const absentWindow: CurrentWindow = {
  show: refuse,
  setFocus: refuse,
  minimize: refuse,
  close: refuse,
  startDragging: refuse,
  toggleMaximize: refuse,
};

// The current window's handle, passed on unchanged.
export function currentWindow(): CurrentWindow {
  return shellBridge().window;
}

export function invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  return shellBridge().invoke(command, args) as Promise<T>;
}

export function listen<T>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  return shellBridge().listen(event, (payload) => handler(payload as T));
}

// The attribute the shell looks for: a left press directly on a marked element moves the
// window, a double press toggles maximise.
export const dragRegion = { "data-drag-region": "" } as const;
