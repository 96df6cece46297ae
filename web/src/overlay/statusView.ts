import type { DownloadProgress, Status } from "../ipc";
import { percentOf } from "../shared";

export type PillTone = "off" | "idle" | "live" | "busy" | "rec";

export interface PillView {
  text: string;
  tone: PillTone;
  bars: boolean;
}

// The first rule that holds wins; a download outranks every dictation state.
export function overlayStatusView(
  status: Status,
  progress: DownloadProgress | null,
  engineLoading: boolean,
): PillView {
  if (progress && progress.total > 0) {
    const percent = percentOf(progress.received, progress.total);
    return { text: `Downloading ${percent}%`, tone: "busy", bars: false };
  }
  if (progress) return { text: "Downloading…", tone: "busy", bars: false };
  if (engineLoading) return { text: "Starting…", tone: "busy", bars: false };
  if (status.engineRunning) {
    if (status.busy) return { text: "Transcribing", tone: "busy", bars: false };
    if (status.recording) return { text: "Recording", tone: "rec", bars: true };
    if (status.armed) return { text: "Ready", tone: "live", bars: true };
    return { text: "Ready", tone: "idle", bars: true };
  }
  return { text: "Off", tone: "off", bars: false };
}
