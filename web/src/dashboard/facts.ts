// What the dashboard's behaviour reads at the moment it acts (in the answers to its calls, the
// back end's events and the launch routine): the user's stored choices and what the back end has
// said. They live in one store outside React, so that every reader gets the newest value at once,
// also before the render that shows it, and changes made in one tick build on each other; the
// dashboard renders from the same store. The local storage only keeps them for the next start.

import { createValueStore, offStatus } from "../ipc";
import type { ValueSource } from "../ipc";
import type { DerivedInputs } from "./derived";
import type { DashboardState } from "./model";
import { loadAutostart, loadHotkey, loadSettings } from "./storage";

export type DashboardFacts = DerivedInputs &
  Pick<DashboardState, "startOnLaunch" | "backendStatus">;

export interface FactsStore extends ValueSource<DashboardFacts> {
  // Replaces the given entries; nothing renders again when each is what it was.
  change(partial: Partial<DashboardFacts>): void;
}

// Whether an entry keeps what it was: the same value, or a list of the same names in the same
// order (a device poll's answer every few seconds, which then renders nothing).
export function sameEntry(was: unknown, now: unknown): boolean {
  if (Object.is(was, now)) return true;
  return (
    Array.isArray(was) &&
    Array.isArray(now) &&
    was.length === now.length &&
    was.every((item, i) => typeof item === "string" && Object.is(item, now[i]))
  );
}

export function createFacts(): FactsStore {
  const store = createValueStore<DashboardFacts>({
    settings: loadSettings(),
    hotkeyText: loadHotkey(),
    startOnLaunch: loadAutostart(),
    enginePresent: true,
    backendStatus: offStatus,
    modelList: [],
    inputDevices: [],
    enginePhase: null,
    downloadProgress: null,
  });
  const change = (partial: Partial<DashboardFacts>) => {
    const now = store.get();
    const same = (Object.keys(partial) as (keyof DashboardFacts)[]).every((key) =>
      sameEntry(now[key], partial[key]),
    );
    if (!same) store.set({ ...now, ...partial });
  };
  return { get: store.get, subscribe: store.subscribe, change };
}
