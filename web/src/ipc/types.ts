// The records the back end sends and takes, as the pages read them.

export type Mode = "push_to_talk" | "toggle" | "continuous";
export type Output = "clipboard" | "paste" | "type";
export type Ducking = "off" | "mute" | "duck";
export type CueSound = "glass" | "click";

// The settings record. The pages keep every key; keys the back end does not know travel along
// and are ignored there.
export interface Config {
  device: string | null;
  mode: Mode;
  language: string;
  output: Output;
  cleanup: boolean;
  vadSensitivity: number;
  silenceMs: number;
  modelId: string;
  hideWidgetWhenIdle: boolean;
  ducking: Ducking;
  playCues: boolean;
  cueVolume: number;
  cueSound: CueSound;
  cueDevice: string | null;
  [extra: string]: unknown;
}

export interface Status {
  armed: boolean;
  recording: boolean;
  busy: boolean;
  engineRunning: boolean;
  modelId: string | null;
}

// What the pages show until the back end has said otherwise.
export const offStatus: Readonly<Status> = Object.freeze({
  armed: false,
  recording: false,
  busy: false,
  engineRunning: false,
  modelId: null,
});

export interface ModelListing {
  id: string;
  label: string;
  description: string;
  sizeMb: number;
  multilingual: boolean;
  downloaded: boolean;
}

export interface DownloadProgress {
  id: string;
  received: number;
  total: number;
}

export interface DownloadReady {
  id: string;
  ok: boolean;
  message: string;
}

export interface EnginePhase {
  modelId: string;
  phase: "loading" | "ready" | "error";
  message?: string | null;
}

export interface UpdateCheck {
  available: boolean;
  currentVersion: string;
  latestVersion: string | null;
  notes: string | null;
}

export type Unlisten = () => void;
