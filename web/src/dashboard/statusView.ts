import type { Status } from "../ipc";

export type DashboardTone = "off" | "idle" | "live" | "busy" | "rec";

export interface DashboardPill {
  text: string;
  tone: DashboardTone;
}

// The first rule that holds wins. A running server without a microphone can do nothing, so
// that outranks whatever the server reports.
export function dashboardStatusView(
  engineLoading: boolean,
  backendStatus: Status,
  inputDevices: readonly string[],
): DashboardPill {
  if (engineLoading) return { text: "Starting…", tone: "busy" };
  if (backendStatus.engineRunning) {
    if (inputDevices.length === 0) return { text: "No mic", tone: "off" };
    if (backendStatus.busy) return { text: "Transcribing…", tone: "busy" };
    if (backendStatus.recording) return { text: "Recording", tone: "rec" };
    if (backendStatus.armed) return { text: "Ready", tone: "live" };
    return { text: "Ready", tone: "idle" };
  }
  return { text: "Off", tone: "off" };
}
