import { describe, expect, it } from "vitest";
import { offStatus } from "../../src/ipc";
import type { Status } from "../../src/ipc";
import { dashboardStatusView } from "../../src/dashboard/statusView";
import type { DashboardTone } from "../../src/dashboard/statusView";

const status = (over: Partial<Status> = {}): Status => ({ ...offStatus, ...over });

const mic = ["Built-in Microphone"];
const all = { armed: true, recording: true, busy: true };
const running = { engineRunning: true };

// name, loading, backend flags, input devices, then the expected text and tone.
const rows: [string, boolean, Partial<Status>, string[], string, DashboardTone][] = [
  ["loading outranks all", true, { ...running, ...all }, mic, "Starting…", "busy"],
  ["server without a mic", false, { ...running, ...all }, [], "No mic", "off"],
  ["busy", false, { ...running, ...all }, mic, "Transcribing…", "busy"],
  ["recording", false, { ...running, armed: true, recording: true }, mic, "Recording", "rec"],
  ["listening", false, { ...running, armed: true }, mic, "Ready", "live"],
  ["running", false, running, mic, "Ready", "idle"],
  ["no server", false, all, mic, "Off", "off"],
  ["no server, no mic", false, {}, [], "Off", "off"],
];

describe("dashboardStatusView", () => {
  it.each(rows)("%s", (_, loading, backend, inputs, text, tone) => {
    expect(dashboardStatusView(loading, status(backend), inputs)).toEqual({ text, tone });
  });
});
