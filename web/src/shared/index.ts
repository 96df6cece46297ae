// What both pages show alike: the level bars and the meter that reads the level for them, with
// the rules they draw by, and the download percentage.
export { barColor, barEnvelope, levelGradientStops } from "./bars";
export { percentOf } from "./percent";
export { LevelBars } from "./LevelBars";
export type { LevelBarsProps } from "./LevelBars";
export { createLevelStore, LevelMeter } from "./LevelMeter";
export type { LevelMeterProps, LevelSource } from "./LevelMeter";
