// The bridge module of both pages: the command wrappers, the event subscriptions, the current
// window, and the small store that keeps a back-end value outside React.
export * from "./commands";
export * from "./events";
export * from "./types";
export { currentWindow, dragRegion } from "./bridge";
export type { CurrentWindow, ShellBridge } from "./bridge";
export { showAndFocus } from "./window";
export { createValueStore, useValue } from "./store";
export type { ValueSource, ValueStore } from "./store";
export { subscribeAll } from "./subscribe";
