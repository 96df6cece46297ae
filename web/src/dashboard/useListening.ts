// Listening on and off, push-to-talk and the recording toggle. Until the setup is done each of
// them opens the settings instead.

import { useRef } from "react";
import { pttSet, startListening, stopEngine } from "../ipc";
import type { Status } from "../ipc";
import { errorText, ignore } from "./errors";

export function useListening(
  // Both as this render shows them.
  canRun: boolean,
  backendStatus: Status,
  appendLog: (line: string) => void,
  setSettingsOpen: (open: boolean) => void,
) {
  const pttHeld = useRef(false);

  const togglePower = () => {
    if (!canRun) {
      setSettingsOpen(true);
      return;
    }
    if (backendStatus.engineRunning) {
      stopEngine().catch(ignore);
      return;
    }
    startListening().catch((error) => appendLog(errorText(error)));
  };

  // One "on" per press, however often the pointer or the key repeats it.
  const pttDown = () => {
    if (!canRun) {
      setSettingsOpen(true);
      return;
    }
    if (pttHeld.current) return;
    pttHeld.current = true;
    pttSet(true).catch((error) => appendLog(errorText(error)));
  };

  const pttUp = () => {
    if (!pttHeld.current) return;
    pttHeld.current = false;
    pttSet(false).catch((error) => appendLog(errorText(error)));
  };

  const toggleRecording = () => {
    pttSet(!backendStatus.recording).catch((error) => appendLog(errorText(error)));
  };

  return { togglePower, pttDown, pttUp, toggleRecording };
}
