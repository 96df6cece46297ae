// The shared module of both pages: the command wrappers, the event subscriptions, the current
// window, the level bars and the download percentage.
export * from "./commands";
export * from "./events";
export * from "./types";
export { currentWindow, dragRegion } from "./bridge";
export type { CurrentWindow, ShellBridge } from "./bridge";
export { showAndFocus } from "./window";
export { barColor, barEnvelope, levelGradientStops } from "./bars";
export { percentOf } from "./percent";
export { LevelBars } from "./LevelBars";
export type { LevelBarsProps } from "./LevelBars";
export { subscribeAll } from "./subscribe";
