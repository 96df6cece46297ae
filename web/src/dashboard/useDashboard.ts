// The dashboard's behaviour, composed of one hook per concern: the activity list, the updates,
// the settings, the models and their downloads, the launch routine, the devices and listening.
// This one keeps what they share (the facts, the level, whether the settings are open) and the
// back end's news of itself, and runs the mount: the calls, all sent at once, the subscriptions,
// then the launch routine. The views only render what this returns.

import { useCallback, useEffect, useMemo, useState } from "react";
import {
  currentWindow,
  getStatus,
  onEnginePhase,
  onLevel,
  onLog,
  onModelProgress,
  onModelReady,
  onOpenDashboard,
  onStatus,
  onTranscript,
  subscribeAll,
  testCue,
  useValue,
} from "../ipc";
import type { EnginePhase, Status } from "../ipc";
import { createLevelStore } from "../shared";
import { deriveDashboard } from "./derived";
import { errorText, ignore } from "./errors";
import { createFacts } from "./facts";
import type { DashboardModel } from "./model";
import { useActivity } from "./useActivity";
import { useDevices, useDeviceWatch } from "./useDevices";
import { useLaunch } from "./useLaunch";
import { useListening } from "./useListening";
import { useModels } from "./useModels";
import { useSettings } from "./useSettings";
import { useUpdates } from "./useUpdates";

export function useDashboard(): DashboardModel {
  // What the handlers, the answers and the launch routine read as they act (see facts.ts).
  const [facts] = useState(createFacts);
  const {
    settings,
    hotkeyText,
    startOnLaunch,
    enginePresent,
    backendStatus,
    modelList,
    inputDevices,
    enginePhase,
    downloadProgress,
  } = useValue(facts);
  // Only the status bar's meter reads it, so a level event renders the meter alone.
  const [micLevel] = useState(createLevelStore);
  const [settingsOpen, setSettingsOpen] = useState(false);

  const derived = useMemo(
    () =>
      deriveDashboard({
        settings,
        modelList,
        enginePresent,
        enginePhase,
        hotkeyText,
        inputDevices,
        downloadProgress,
      }),
    [settings, modelList, enginePresent, enginePhase, hotkeyText, inputDevices, downloadProgress],
  );

  const log = useActivity();
  const { appendLog, takeTranscript } = log;
  const updates = useUpdates();
  const { loadVersion } = updates;
  const choices = useSettings(facts, appendLog);
  const { keepEnglish, updateSettings, pushStored } = choices;
  const models = useModels(facts, appendLog, keepEnglish, settings.modelId);
  const { checkEngine, refreshModels, takeProgress, takeReady } = models;
  const { startDictation, starting, continueFirstRun, runAutoStart } = useLaunch(
    facts,
    appendLog,
    updateSettings,
    setSettingsOpen,
  );
  const { outputDevices, refreshDevices, loadDevices } = useDevices(
    facts,
    appendLog,
    startDictation,
    starting,
  );
  const listening = useListening(derived.canRun, backendStatus, appendLog, setSettingsOpen);

  const takeStatus = useCallback(
    (status: Status) => facts.change({ backendStatus: status }),
    [facts],
  );

  const takePhase = useCallback(
    (phase: EnginePhase) => {
      facts.change({ enginePhase: phase });
      if (phase.phase === "error") {
        appendLog(`Engine failed to start: ${phase.message || "unknown error"}`);
      }
    },
    [facts, appendLog],
  );

  // Mount: the calls, all sent at once, the subscriptions, then the launch routine.
  useEffect(() => {
    loadVersion();
    checkEngine();
    pushStored();
    refreshModels();
    loadDevices(() => getStatus().then(takeStatus, ignore));

    const stop = subscribeAll([
      onStatus(takeStatus),
      onTranscript(takeTranscript),
      onLevel(micLevel.set),
      onModelProgress(takeProgress),
      onModelReady((ready) => {
        takeReady(ready);
        continueFirstRun(ready);
      }),
      onEnginePhase(takePhase),
      onLog(appendLog),
      onOpenDashboard(() => setSettingsOpen(false)),
    ]);

    let cancelled = false;
    void runAutoStart(() => cancelled);
    keepEnglish(null);
    return () => {
      cancelled = true;
      stop();
    };
    // Once per page load: these callbacks are stable.
  }, [
    micLevel,
    appendLog,
    checkEngine,
    continueFirstRun,
    keepEnglish,
    loadDevices,
    loadVersion,
    pushStored,
    refreshModels,
    runAutoStart,
    takePhase,
    takeProgress,
    takeReady,
    takeStatus,
    takeTranscript,
  ]);

  // After the mount's effect, so that the watch starts once the mount's calls are out.
  useDeviceWatch(refreshDevices, inputDevices.length, backendStatus.engineRunning);

  return {
    appVersion: updates.appVersion,
    enginePresent,
    settingsOpen,
    settings,
    hotkeyText,
    startOnLaunch,
    backendStatus,
    modelList,
    inputDevices,
    outputDevices,
    micLevel,
    transcripts: log.transcripts,
    activity: log.activity,
    copiedIndex: log.copiedIndex,
    downloadProgress,
    enginePhase,
    updateText: updates.updateText,
    updateAvailable: updates.updateAvailable,
    ...derived,
    updateSettings,
    applyHotkey: choices.applyHotkey,
    changeAutostart: choices.changeAutostart,
    togglePower: listening.togglePower,
    pttDown: listening.pttDown,
    pttUp: listening.pttUp,
    checkUpdates: updates.checkUpdates,
    copyText: log.copyText,
    refreshModels,
    refreshDevices,
    appendLog,
    setSettingsOpen,
    clearTranscripts: log.clearTranscripts,
    clearActivity: log.clearActivity,
    downloadSelectedModel: models.downloadSelectedModel,
    deleteSelectedModel: models.deleteSelectedModel,
    toggleRecording: listening.toggleRecording,
    testCue: () => {
      testCue().catch((error) => appendLog(errorText(error)));
    },
    installUpdate: updates.installUpdate,
    minimizeWindow: () => {
      currentWindow().minimize().catch(ignore);
    },
    closeWindow: () => {
      currentWindow().close().catch(ignore);
    },
  };
}
