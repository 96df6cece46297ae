// What the dashboard's views read and call. `useDashboard` is the one place that fills it; the
// views only render it.

import type { Config, DownloadProgress, EnginePhase, ModelListing, Status } from "../ipc";
import type { LevelSource } from "../shared";

export interface DashboardState {
  appVersion: string;
  enginePresent: boolean;
  settingsOpen: boolean;
  settings: Config;
  hotkeyText: string;
  startOnLaunch: boolean;
  backendStatus: Status;
  modelList: ModelListing[];
  inputDevices: string[];
  outputDevices: string[];
  // Read with `useValue` by the one view that shows it, so that a level event renders that view
  // alone.
  micLevel: LevelSource;
  transcripts: string[];
  activity: string[];
  copiedIndex: number | null;
  downloadProgress: DownloadProgress | null;
  enginePhase: EnginePhase | null;
  updateText: string;
  updateAvailable: boolean;
}

export interface DashboardDerived {
  selectedModel: ModelListing | undefined;
  englishOnly: boolean;
  modelReady: boolean;
  engineLoading: boolean;
  loadingSelectedModel: boolean;
  setupProblems: string[];
  canRun: boolean;
}

export interface DashboardActions {
  updateSettings(partial: Partial<Config>): void;
  applyHotkey(accelerator: string): void;
  changeAutostart(on: boolean): void;
  togglePower(): void;
  pttDown(): void;
  pttUp(): void;
  checkUpdates(): void;
  // `index` is -1 for the newest transcript, 0 upward for the older ones in list order.
  copyText(text: string, index: number): void;
  refreshModels(): void;
  refreshDevices(): void;
  appendLog(line: string): void;
  setSettingsOpen(open: boolean | ((open: boolean) => boolean)): void;
  clearTranscripts(): void;
  clearActivity(): void;
  // The views' own calls, with the failure handling each one has.
  downloadSelectedModel(): void; // a rejection shows nothing
  deleteSelectedModel(): void; // then the list again; a rejection is written to the activity
  toggleRecording(): void; // ptt_set with the opposite of `recording`; a rejection is written
  testCue(): void; // a rejection is written to the activity
  installUpdate(): void; // a rejection shows nothing
  minimizeWindow(): void; // outcome not handled
  closeWindow(): void; // the back end hides the window; outcome not handled
}

export type DashboardModel = DashboardState & DashboardDerived & DashboardActions;
