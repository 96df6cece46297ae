// The launch routine: when the program starts in the tray it starts dictation, downloads the
// stored model first on a first run, or shows the dashboard when it cannot; and the start itself,
// which the microphone watch and the first run's continuation share.

import { useCallback, useRef } from "react";
import {
  downloadModel,
  engineBinaryPresent,
  getStatus,
  listModels,
  setConfig,
  showAndFocus,
  startEngine,
  startListening,
} from "../ipc";
import type { Config, DownloadReady, ModelListing } from "../ipc";
import { errorText, ignore } from "./errors";
import type { FactsStore } from "./facts";

export function useLaunch(
  facts: FactsStore,
  appendLog: (line: string) => void,
  updateSettings: (partial: Partial<Config>) => void,
  setSettingsOpen: (open: boolean) => void,
) {
  const pendingFirstRunModel = useRef<string | null>(null);
  const startInFlight = useRef(false);

  // At most one start at a time; a caller that meets a running start returns at once.
  const startDictation = useCallback(
    async (modelId: string) => {
      if (startInFlight.current) return;
      startInFlight.current = true;
      try {
        await setConfig(facts.get().settings);
        await startEngine(modelId);
        await startListening();
        appendLog(`Ready — ${modelId} loaded, listening.`);
      } finally {
        startInFlight.current = false;
      }
    },
    [facts, appendLog],
  );

  const starting = useCallback(() => startInFlight.current, []);

  // A first run goes on when the model it waits for is in: dictation starts, or the dashboard
  // shows with the settings open.
  const continueFirstRun = useCallback(
    (ready: DownloadReady) => {
      if (ready.id !== pendingFirstRunModel.current) return;
      pendingFirstRunModel.current = null;
      if (ready.ok) {
        setSettingsOpen(false);
        startDictation(ready.id).catch((error) =>
          appendLog(`Auto-start failed: ${errorText(error)}`),
        );
      } else {
        showAndFocus().catch(ignore);
        setSettingsOpen(true);
      }
    },
    [appendLog, setSettingsOpen, startDictation],
  );

  // Starts dictation when the program starts in the tray; shows the dashboard when it cannot.
  const runAutoStart = useCallback(
    async (cancelled: () => boolean) => {
      const present = await engineBinaryPresent().catch(() => false);
      const stored = facts.get().settings;
      const listed = present ? await listModels().catch((): ModelListing[] => []) : [];
      const chosen =
        listed.find((model) => model.id === stored.modelId && model.downloaded) ??
        listed.find((model) => model.downloaded);

      if (present && !chosen && facts.get().startOnLaunch) {
        if (cancelled()) return;
        pendingFirstRunModel.current = stored.modelId;
        appendLog(`First run — downloading ${stored.modelId}…`);
        try {
          await downloadModel(stored.modelId);
        } catch (error) {
          pendingFirstRunModel.current = null;
          showAndFocus().catch(ignore);
          setSettingsOpen(true);
          appendLog(`Download failed to start: ${errorText(error)}`);
        }
        return;
      }
      if (cancelled()) return;
      try {
        if (!chosen || !facts.get().startOnLaunch) {
          if (chosen && chosen.id !== stored.modelId) updateSettings({ modelId: chosen.id });
          await showAndFocus();
          return;
        }
        const status = await getStatus();
        if (cancelled() || status.armed || status.engineRunning) return;
        if (chosen.id !== stored.modelId) updateSettings({ modelId: chosen.id });
        await startDictation(chosen.id);
      } catch (error) {
        showAndFocus().catch(ignore);
        appendLog(`Auto-start skipped: ${errorText(error)}`);
      }
    },
    [facts, appendLog, setSettingsOpen, startDictation, updateSettings],
  );

  return { startDictation, starting, continueFirstRun, runAutoStart };
}
