// The microphones and the speakers: their lists, and the microphone watch. A microphone that
// appears while listening is off starts dictation when the setup allows; one that goes while
// listening is on is written down.

import { useCallback, useEffect, useState } from "react";
import { listInputDevices, listOutputDevices } from "../ipc";
import { deriveDashboard } from "./derived";
import { errorText, ignore } from "./errors";
import { sameEntry } from "./facts";
import type { FactsStore } from "./facts";

export const devicePollMs = 3000;

export function useDevices(
  facts: FactsStore,
  appendLog: (line: string) => void,
  startDictation: (modelId: string) => Promise<void>,
  // Whether a start is on its way.
  starting: () => boolean,
) {
  const [outputDevices, setOutputDevices] = useState<string[]>([]);

  const takeInputDevices = useCallback(
    (devices: string[]) => {
      const had = facts.get().inputDevices.length > 0;
      facts.change({ inputDevices: devices });
      const now = facts.get();
      const has = devices.length > 0;
      const ready = deriveDashboard(now).canRun && !now.backendStatus.armed && now.startOnLaunch;
      if (!had && has && ready) {
        // A start already on its way covers this one.
        if (starting()) return;
        appendLog("Microphone detected — getting ready.");
        startDictation(now.settings.modelId).catch((error) =>
          appendLog(`Auto-start failed: ${errorText(error)}`),
        );
      } else if (had && !has && now.backendStatus.armed) {
        appendLog("Microphone removed — will reconnect automatically when one is back.");
      }
    },
    [facts, appendLog, startDictation, starting],
  );

  const takeOutputDevices = useCallback(
    (devices: string[]) => setOutputDevices((was) => (sameEntry(was, devices) ? was : devices)),
    [],
  );

  const refreshDevices = useCallback(() => {
    listInputDevices().then(takeInputDevices, ignore);
    listOutputDevices().then(takeOutputDevices, ignore);
  }, [takeInputDevices, takeOutputDevices]);

  // At mount: both lists, then the status, which `askStatus` asks for. The first microphone list
  // is taken once that status is in, so that the microphone watch knows whether listening is on:
  // a page loaded while it is starts nothing.
  const loadDevices = useCallback(
    (askStatus: () => Promise<unknown>) => {
      const inputs = listInputDevices();
      listOutputDevices().then(setOutputDevices, ignore);
      const status = askStatus();
      Promise.all([inputs, status]).then(([devices]) => takeInputDevices(devices), ignore);
    },
    [takeInputDevices],
  );

  return { outputDevices, refreshDevices, loadDevices };
}

// The lists are asked again at the web view's change notification, and polled only while no
// microphone is listed or a server runs; the poll is set up afresh when the number of
// microphones changes.
export function useDeviceWatch(
  refreshDevices: () => void,
  microphones: number,
  engineRunning: boolean,
) {
  useEffect(() => {
    const devices = typeof navigator === "undefined" ? undefined : navigator.mediaDevices;
    if (!devices || typeof devices.addEventListener !== "function") return;
    devices.addEventListener("devicechange", refreshDevices);
    return () => devices.removeEventListener("devicechange", refreshDevices);
  }, [refreshDevices]);

  useEffect(() => {
    if (microphones > 0 && !engineRunning) return;
    const timer = setInterval(refreshDevices, devicePollMs);
    return () => clearInterval(timer);
  }, [microphones, engineRunning, refreshDevices]);
}
