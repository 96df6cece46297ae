// The dashboard's behaviour in one place: its state, what it does at mount, how it answers
// the back end's events, the launch routine, the microphone watch and every handler the views
// call. The views only render what this returns.

import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { flushSync } from "react-dom";
import {
  checkForUpdates,
  currentWindow,
  deleteModel,
  downloadModel,
  engineBinaryPresent,
  getAppVersion,
  getStatus,
  offStatus,
  installUpdate,
  listInputDevices,
  listModels,
  listOutputDevices,
  onEnginePhase,
  onLevel,
  onLog,
  onModelProgress,
  onModelReady,
  onOpenDashboard,
  onStatus,
  onTranscript,
  pttSet,
  setConfig,
  setHotkey,
  showAndFocus,
  startEngine,
  startListening,
  stopEngine,
  subscribeAll,
  testCue,
} from "../ipc";
import type {
  Config,
  DownloadProgress,
  DownloadReady,
  EnginePhase,
  ModelListing,
  Status,
} from "../ipc";
import { deriveDashboard } from "./derived";
import type { DashboardModel } from "./model";
import {
  defaultHotkey,
  loadAutostart,
  loadHotkey,
  loadSettings,
  saveAutostart,
  saveHotkey,
  saveSettings,
} from "./storage";

export const activityLimit = 40;
export const transcriptLimit = 50;
export const devicePollMs = 3000;
export const copiedMarkMs = 1200;

const ignore = () => {};

// A rejection carries the back end's text; anything else is shown as well as it can be.
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

export function useDashboard(): DashboardModel {
  const [appVersion, setAppVersion] = useState("");
  const [enginePresent, setEnginePresent] = useState(true);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [settings, setSettings] = useState<Config>(loadSettings);
  const [hotkeyText, setHotkeyText] = useState(loadHotkey);
  const [startOnLaunch, setStartOnLaunch] = useState(loadAutostart);
  const [backendStatus, setBackendStatus] = useState<Status>(offStatus);
  const [modelList, setModelList] = useState<ModelListing[]>([]);
  const [inputDevices, setInputDevices] = useState<string[]>([]);
  const [outputDevices, setOutputDevices] = useState<string[]>([]);
  const [micLevel, setMicLevel] = useState<number | null>(0);
  const [transcripts, setTranscripts] = useState<string[]>([]);
  const [activity, setActivity] = useState<string[]>([]);
  const [copiedIndex, setCopiedIndex] = useState<number | null>(null);
  const [downloadProgress, setDownloadProgress] = useState<DownloadProgress | null>(null);
  const [enginePhase, setEnginePhase] = useState<EnginePhase | null>(null);
  const [updateText, setUpdateText] = useState("");
  const [updateAvailable, setUpdateAvailable] = useState(false);

  const pendingFirstRunModel = useRef<string | null>(null);
  const startInFlight = useRef(false);
  const pttHeld = useRef(false);
  const hadMicrophone = useRef<boolean | null>(null);
  // The record the next change builds on, so that changes made in one tick all count.
  const settingsNow = useRef(settings);
  const copies = useRef(0);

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

  // What the long-lived callbacks (events, the launch routine) read at the moment they run.
  const latest = useRef({ backendStatus, derived });
  latest.current = { backendStatus, derived };

  const appendLog = useCallback((line: string) => {
    setActivity((lines) => [line, ...lines].slice(0, activityLimit));
  }, []);

  const refreshModels = useCallback(() => {
    listModels().then(setModelList, (error) => appendLog(errorText(error)));
  }, [appendLog]);

  const refreshDevices = useCallback(() => {
    listInputDevices().then(setInputDevices, ignore);
    listOutputDevices().then(setOutputDevices, ignore);
  }, []);

  const updateSettings = useCallback(
    (partial: Partial<Config>) => {
      const next = { ...settingsNow.current, ...partial } as Config;
      settingsNow.current = next;
      saveSettings(next);
      setConfig(next).catch((error) => appendLog(errorText(error)));
      setSettings(next);
    },
    [appendLog],
  );

  // At most one start at a time; a caller that meets a running start returns at once.
  const startDictation = useCallback(
    async (modelId: string) => {
      if (startInFlight.current) return;
      startInFlight.current = true;
      try {
        await setConfig(loadSettings());
        await startEngine(modelId);
        await startListening();
        appendLog(`Ready — ${modelId} loaded, listening.`);
      } finally {
        startInFlight.current = false;
      }
    },
    [appendLog],
  );

  const onDownloadReady = useCallback(
    (ready: DownloadReady) => {
      setDownloadProgress(null);
      refreshModels();
      appendLog(ready.ok ? `Model "${ready.id}" downloaded.` : `Download failed: ${ready.message}`);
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
    [appendLog, refreshModels, startDictation],
  );

  // Starts dictation when the program starts in the tray; shows the dashboard when it cannot.
  const runAutoStart = useCallback(
    async (cancelled: () => boolean) => {
      const present = await engineBinaryPresent().catch(() => false);
      const stored = loadSettings();
      const listed = present ? await listModels().catch((): ModelListing[] => []) : [];
      const chosen =
        listed.find((model) => model.id === stored.modelId && model.downloaded) ??
        listed.find((model) => model.downloaded);

      if (present && !chosen && loadAutostart()) {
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
        if (!chosen || !loadAutostart()) {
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
    [appendLog, startDictation, updateSettings],
  );

  // Mount: the calls, the subscriptions, then the launch routine. None waits for another.
  useEffect(() => {
    getAppVersion().then(setAppVersion, ignore);
    engineBinaryPresent().then(setEnginePresent, ignore);
    setConfig(settingsNow.current).catch(ignore);
    setHotkey(loadHotkey()).catch(ignore);
    refreshModels();
    refreshDevices();
    getStatus().then(setBackendStatus, ignore);

    const stop = subscribeAll([
      onStatus(setBackendStatus),
      onTranscript((text) => setTranscripts((list) => [text, ...list].slice(0, transcriptLimit))),
      onLevel((value) => flushSync(() => setMicLevel(value))),
      onModelProgress(setDownloadProgress),
      onModelReady(onDownloadReady),
      onEnginePhase((phase) => {
        setEnginePhase(phase);
        if (phase.phase === "error") {
          appendLog(`Engine failed to start: ${phase.message || "unknown error"}`);
        }
      }),
      onLog(appendLog),
      onOpenDashboard(() => setSettingsOpen(false)),
    ]);

    let cancelled = false;
    void runAutoStart(() => cancelled);
    return () => {
      cancelled = true;
      stop();
    };
    // Once per page load: these callbacks are stable.
  }, [appendLog, onDownloadReady, refreshDevices, refreshModels, runAutoStart]);

  // English-only models take no other language.
  useEffect(() => {
    if (derived.englishOnly && settingsNow.current.language !== "en") {
      updateSettings({ language: "en" });
    }
  }, [derived.englishOnly, updateSettings]);

  useEffect(() => {
    const devices = typeof navigator === "undefined" ? undefined : navigator.mediaDevices;
    if (!devices || typeof devices.addEventListener !== "function") return;
    devices.addEventListener("devicechange", refreshDevices);
    return () => devices.removeEventListener("devicechange", refreshDevices);
  }, [refreshDevices]);

  // Polled only while no microphone is listed or a server runs; otherwise the web view's
  // change notification is enough.
  const noMicrophone = inputDevices.length === 0;
  useEffect(() => {
    if (!noMicrophone && !backendStatus.engineRunning) return;
    const timer = setInterval(refreshDevices, devicePollMs);
    return () => clearInterval(timer);
  }, [inputDevices.length, noMicrophone, backendStatus.engineRunning, refreshDevices]);

  // A microphone that appears while listening is off starts dictation when the setup allows.
  useEffect(() => {
    const has = inputDevices.length > 0;
    const had = hadMicrophone.current;
    hadMicrophone.current = has;
    if (had === false && has && derived.canRun && !backendStatus.armed && loadAutostart()) {
      // A start already on its way covers this one.
      if (startInFlight.current) return;
      appendLog("Microphone detected — getting ready.");
      startDictation(settingsNow.current.modelId).catch((error) =>
        appendLog(`Auto-start failed: ${errorText(error)}`),
      );
    } else if (had === true && !has && backendStatus.armed) {
      appendLog("Microphone removed — will reconnect automatically when one is back.");
    }
  }, [
    inputDevices.length,
    derived.canRun,
    backendStatus.armed,
    settings.modelId,
    appendLog,
    startDictation,
  ]);

  const applyHotkey = (accelerator: string) => {
    const text = accelerator.trim() || defaultHotkey;
    setHotkeyText(text);
    saveHotkey(text);
    setHotkey(text).then(
      () => appendLog(`Hotkey set to ${text}`),
      (error) => appendLog(`Hotkey error: ${errorText(error)}`),
    );
  };

  const changeAutostart = (on: boolean) => {
    setStartOnLaunch(on);
    saveAutostart(on);
  };

  const togglePower = () => {
    const { backendStatus: status, derived: now } = latest.current;
    if (!now.canRun) {
      setSettingsOpen(true);
      return;
    }
    if (status.engineRunning) {
      stopEngine().catch(ignore);
      return;
    }
    startListening().catch((error) => appendLog(errorText(error)));
  };

  const pttDown = () => {
    if (!latest.current.derived.canRun) {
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

  const checkUpdates = () => {
    setUpdateText("Checking…");
    checkForUpdates().then(
      (check) => {
        setUpdateAvailable(check.available);
        setUpdateText(
          check.available
            ? `Update available: v${check.latestVersion}`
            : `Up to date (v${check.currentVersion})`,
        );
      },
      (error) => setUpdateText(`Update check failed: ${errorText(error)}`),
    );
  };

  const copyText = (text: string, index: number) => {
    const clipboard = typeof navigator === "undefined" ? undefined : navigator.clipboard;
    if (!clipboard || typeof clipboard.writeText !== "function") return;
    let writing: Promise<void>;
    try {
      writing = clipboard.writeText(text);
    } catch {
      return;
    }
    writing.then(() => {
      const copy = ++copies.current;
      setCopiedIndex(index);
      setTimeout(() => {
        if (copies.current === copy) setCopiedIndex(null);
      }, copiedMarkMs);
    }, ignore);
  };

  return {
    appVersion,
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
    transcripts,
    activity,
    copiedIndex,
    downloadProgress,
    enginePhase,
    updateText,
    updateAvailable,
    ...derived,
    updateSettings,
    applyHotkey,
    changeAutostart,
    togglePower,
    pttDown,
    pttUp,
    checkUpdates,
    copyText,
    refreshModels,
    refreshDevices,
    appendLog,
    setSettingsOpen,
    clearTranscripts: () => setTranscripts([]),
    clearActivity: () => setActivity([]),
    downloadSelectedModel: () => {
      downloadModel(settingsNow.current.modelId).catch(ignore);
    },
    deleteSelectedModel: () => {
      deleteModel(settingsNow.current.modelId).then(refreshModels, (error) =>
        appendLog(errorText(error)),
      );
    },
    toggleRecording: () => {
      pttSet(!latest.current.backendStatus.recording).catch((error) => appendLog(errorText(error)));
    },
    testCue: () => {
      testCue().catch((error) => appendLog(errorText(error)));
    },
    installUpdate: () => {
      installUpdate().catch(ignore);
    },
    minimizeWindow: () => {
      currentWindow().minimize().catch(ignore);
    },
    closeWindow: () => {
      currentWindow().close().catch(ignore);
    },
  };
}
