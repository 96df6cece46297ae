// The shared module of both pages: the command wrappers, the event subscriptions, the current
// window, the level bars and the level they read, and the download percentage.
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
export { createLevelStore, LevelMeter } from "./LevelMeter";
export type { LevelMeterProps, LevelSource } from "./LevelMeter";
export { createValueStore, useValue } from "./store";
export type { ValueSource, ValueStore } from "./store";
export { subscribeAll } from "./subscribe";
