// The dashboard's behaviour in one place: its state, what it does at mount, how it answers
// the back end's events, the launch routine, the microphone watch and every handler the views
// call. The views only render what this returns.

import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import {
  checkForUpdates,
  currentWindow,
  deleteModel,
  downloadModel,
  engineBinaryPresent,
  getAppVersion,
  getStatus,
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
  useValue,
} from "../ipc";
import type { Config, DownloadReady, ModelListing, Status } from "../ipc";
import { createLevelStore } from "../shared";
import { deriveDashboard, isEnglishOnly } from "./derived";
import { createFacts, sameEntry } from "./facts";
import type { DashboardFacts } from "./facts";
import type { DashboardModel } from "./model";
import { defaultHotkey, saveAutostart, saveHotkey, saveSettings } from "./storage";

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
  // What only the views show.
  const [appVersion, setAppVersion] = useState("");
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [outputDevices, setOutputDevices] = useState<string[]>([]);
  const [transcripts, setTranscripts] = useState<string[]>([]);
  const [activity, setActivity] = useState<string[]>([]);
  const [copiedIndex, setCopiedIndex] = useState<number | null>(null);
  const [updateText, setUpdateText] = useState("");
  const [updateAvailable, setUpdateAvailable] = useState(false);

  const pendingFirstRunModel = useRef<string | null>(null);
  const startInFlight = useRef(false);
  const pttHeld = useRef(false);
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

  const appendLog = useCallback((line: string) => {
    setActivity((lines) => [line, ...lines].slice(0, activityLimit));
  }, []);

  const keepSettings = useCallback(
    (next: Config) => {
      facts.change({ settings: next });
      saveSettings(next);
      setConfig(next).catch((error) => appendLog(errorText(error)));
    },
    [facts, appendLog],
  );

  // English-only models take no other language: when the model chosen, or what the list says of
  // it, makes the choice English-only, the language follows. `before` is null at mount.
  const keepEnglish = useCallback(
    (before: DashboardFacts | null) => {
      const { settings: now, modelList: list } = facts.get();
      const was = before !== null && isEnglishOnly(before.settings, before.modelList);
      if (!was && isEnglishOnly(now, list) && now.language !== "en") {
        keepSettings({ ...now, language: "en" });
      }
    },
    [facts, keepSettings],
  );

  const updateSettings = useCallback(
    (partial: Partial<Config>) => {
      const before = facts.get();
      keepSettings({ ...before.settings, ...partial } as Config);
      keepEnglish(before);
    },
    [facts, keepSettings, keepEnglish],
  );

  const refreshModels = useCallback(() => {
    listModels().then(
      (list) => {
        const before = facts.get();
        facts.change({ modelList: list });
        keepEnglish(before);
      },
      (error) => appendLog(errorText(error)),
    );
  }, [facts, appendLog, keepEnglish]);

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

  // A microphone that appears while listening is off starts dictation when the setup allows; one
  // that goes while listening is on is written down.
  const takeInputDevices = useCallback(
    (devices: string[]) => {
      const had = facts.get().inputDevices.length > 0;
      facts.change({ inputDevices: devices });
      const now = facts.get();
      const has = devices.length > 0;
      const ready = deriveDashboard(now).canRun && !now.backendStatus.armed && now.startOnLaunch;
      if (!had && has && ready) {
        // A start already on its way covers this one.
        if (startInFlight.current) return;
        appendLog("Microphone detected — getting ready.");
        startDictation(now.settings.modelId).catch((error) =>
          appendLog(`Auto-start failed: ${errorText(error)}`),
        );
      } else if (had && !has && now.backendStatus.armed) {
        appendLog("Microphone removed — will reconnect automatically when one is back.");
      }
    },
    [facts, appendLog, startDictation],
  );

  const takeOutputDevices = useCallback(
    (devices: string[]) => setOutputDevices((was) => (sameEntry(was, devices) ? was : devices)),
    [],
  );

  const refreshDevices = useCallback(() => {
    listInputDevices().then(takeInputDevices, ignore);
    listOutputDevices().then(takeOutputDevices, ignore);
  }, [takeInputDevices, takeOutputDevices]);

  const takeStatus = useCallback(
    (status: Status) => facts.change({ backendStatus: status }),
    [facts],
  );

  const onDownloadReady = useCallback(
    (ready: DownloadReady) => {
      facts.change({ downloadProgress: null });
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
    [facts, appendLog, refreshModels, startDictation],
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
    [facts, appendLog, startDictation, updateSettings],
  );

  // Mount: the calls, all sent at once, the subscriptions, then the launch routine.
  useEffect(() => {
    const { settings: initial, hotkeyText: hotkey } = facts.get();
    getAppVersion().then(setAppVersion, ignore);
    engineBinaryPresent().then((present) => facts.change({ enginePresent: present }), ignore);
    setConfig(initial).catch(ignore);
    setHotkey(hotkey).catch(ignore);
    refreshModels();
    const inputs = listInputDevices();
    listOutputDevices().then(setOutputDevices, ignore);
    const status = getStatus().then(takeStatus, ignore);
    // The first microphone list is taken once the status asked beside it is in, so that the
    // microphone watch knows whether listening is on: a page loaded while it is starts nothing.
    Promise.all([inputs, status]).then(([devices]) => takeInputDevices(devices), ignore);

    const stop = subscribeAll([
      onStatus(takeStatus),
      onTranscript((text) => setTranscripts((list) => [text, ...list].slice(0, transcriptLimit))),
      onLevel(micLevel.set),
      onModelProgress((progress) => facts.change({ downloadProgress: progress })),
      onModelReady(onDownloadReady),
      onEnginePhase((phase) => {
        facts.change({ enginePhase: phase });
        if (phase.phase === "error") {
          appendLog(`Engine failed to start: ${phase.message || "unknown error"}`);
        }
      }),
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
    facts,
    micLevel,
    appendLog,
    keepEnglish,
    onDownloadReady,
    refreshModels,
    runAutoStart,
    takeInputDevices,
    takeStatus,
  ]);

  useEffect(() => {
    const devices = typeof navigator === "undefined" ? undefined : navigator.mediaDevices;
    if (!devices || typeof devices.addEventListener !== "function") return;
    devices.addEventListener("devicechange", refreshDevices);
    return () => devices.removeEventListener("devicechange", refreshDevices);
  }, [refreshDevices]);

  // Polled only while no microphone is listed or a server runs, and set up afresh when the number
  // of microphones changes; otherwise the web view's change notification is enough.
  const microphones = inputDevices.length;
  const engineRunning = backendStatus.engineRunning;
  useEffect(() => {
    if (microphones > 0 && !engineRunning) return;
    const timer = setInterval(refreshDevices, devicePollMs);
    return () => clearInterval(timer);
  }, [microphones, engineRunning, refreshDevices]);

  const applyHotkey = (accelerator: string) => {
    const text = accelerator.trim() || defaultHotkey;
    facts.change({ hotkeyText: text });
    saveHotkey(text);
    setHotkey(text).then(
      () => appendLog(`Hotkey set to ${text}`),
      (error) => appendLog(`Hotkey error: ${errorText(error)}`),
    );
  };

  const changeAutostart = (on: boolean) => {
    facts.change({ startOnLaunch: on });
    saveAutostart(on);
  };

  const togglePower = () => {
    if (!derived.canRun) {
      setSettingsOpen(true);
      return;
    }
    if (backendStatus.engineRunning) {
      stopEngine().catch(ignore);
      return;
    }
    startListening().catch((error) => appendLog(errorText(error)));
  };

  const pttDown = () => {
    if (!derived.canRun) {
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
      downloadModel(settings.modelId).catch(ignore);
    },
    deleteSelectedModel: () => {
      deleteModel(settings.modelId).then(refreshModels, (error) => appendLog(errorText(error)));
    },
    toggleRecording: () => {
      pttSet(!backendStatus.recording).catch((error) => appendLog(errorText(error)));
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
