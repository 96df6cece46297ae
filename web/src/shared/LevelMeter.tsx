import { LevelBars } from "./LevelBars";
import type { LevelBarsProps } from "./LevelBars";
import { createValueStore, useValue } from "../ipc";
import type { ValueSource, ValueStore } from "../ipc";

// The microphone level as the "lirra://level" event delivers it; 0 until the first one.
export type LevelSource = ValueSource<number | null>;

export function createLevelStore(): ValueStore<number | null> {
  return createValueStore<number | null>(0);
}

export interface LevelMeterProps extends Omit<LevelBarsProps, "level"> {
  source: LevelSource;
}

// The level bars reading the level themselves: a level event, a dozen a second while listening,
// renders this component and not the page around it.
export function LevelMeter({ source, ...bars }: LevelMeterProps) {
  return <LevelBars level={useValue(source)} {...bars} />;
}
