// One subscription per event the pages listen to. Each handler gets the payload alone; each
// returns the promise of the function that stops listening.

import { listen } from "./bridge";
import type { DownloadProgress, DownloadReady, EnginePhase, Status, Unlisten } from "./types";

type Handler<T> = (payload: T) => void;

export const onStatus = (handler: Handler<Status>) => listen("lirra://status", handler);
export const onTranscript = (handler: Handler<string>) => listen("lirra://transcript", handler);
export const onLevel = (handler: Handler<number | null>) => listen("lirra://level", handler);
export const onModelProgress = (handler: Handler<DownloadProgress>) =>
  listen("lirra://model-progress", handler);
export const onModelReady = (handler: Handler<DownloadReady>) =>
  listen("lirra://model-ready", handler);
export const onEnginePhase = (handler: Handler<EnginePhase>) =>
  listen("lirra://engine-phase", handler);
export const onLog = (handler: Handler<string>) => listen("lirra://log", handler);
// The event carries no payload the page needs; whatever comes with it is not passed on.
export const onOpenDashboard = (handler: () => void): Promise<Unlisten> =>
  listen("lirra://open-dashboard", () => handler());
