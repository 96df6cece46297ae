import { beforeEach, describe, expect, it } from "vitest";
import { deriveDashboard } from "../../src/dashboard/derived";
import type { DerivedInputs } from "../../src/dashboard/derived";
import {
  defaultSettings,
  loadAutostart,
  loadHotkey,
  loadSettings,
  saveAutostart,
  saveHotkey,
  saveSettings,
} from "../../src/dashboard/storage";
import type { ModelListing } from "../../src/ipc";

beforeEach(() => localStorage.clear());

describe("settings storage", () => {
  it("gives a fresh copy of the defaults when nothing usable is stored", () => {
    for (const stored of [null, "", "{not json", "null", "42", '"text"', "[1,2]"]) {
      localStorage.clear();
      if (stored !== null) localStorage.setItem("halvet-lirra-config", stored);
      const settings = loadSettings();
      expect(settings, String(stored)).toEqual(defaultSettings);
      expect(settings).not.toBe(defaultSettings);
    }
    expect(defaultSettings.modelId).toBe("small.en");
    expect(Object.keys(defaultSettings)).toEqual([
      "device",
      "mode",
      "language",
      "output",
      "cleanup",
      "vadSensitivity",
      "silenceMs",
      "modelId",
      "hideWidgetWhenIdle",
      "ducking",
      "playCues",
      "cueVolume",
      "cueSound",
      "cueDevice",
    ]);
  });

  it("lays a stored record over the defaults, keeping keys it does not know", () => {
    localStorage.setItem(
      "halvet-lirra-config",
      JSON.stringify({ mode: "continuous", silenceMs: 900, future: { x: 1 } }),
    );
    const settings = loadSettings();
    expect(settings).toEqual({
      ...defaultSettings,
      mode: "continuous",
      silenceMs: 900,
      future: { x: 1 },
    });
    saveSettings(settings);
    expect(JSON.parse(localStorage.getItem("halvet-lirra-config")!)).toEqual(settings);
  });

  it("keeps the hotkey text as stored and falls back to F4 only when none is stored", () => {
    expect(loadHotkey()).toBe("F4");
    localStorage.setItem("halvet-lirra-hotkey", "");
    expect(loadHotkey()).toBe("F4");
    saveHotkey("   ");
    expect(loadHotkey()).toBe("   ");
    saveHotkey("CommandOrControl+Shift+Space");
    expect(loadHotkey()).toBe("CommandOrControl+Shift+Space");
  });

  it("reads the start-on-launch flag as on unless it is exactly 0", () => {
    expect(loadAutostart()).toBe(true);
    for (const [stored, on] of [
      ["0", false],
      ["1", true],
      ["", true],
      ["false", true],
      [" 0", true],
    ] as const) {
      localStorage.setItem("halvet-lirra-autostart", stored);
      expect(loadAutostart(), stored).toBe(on);
    }
    saveAutostart(false);
    expect(localStorage.getItem("halvet-lirra-autostart")).toBe("0");
    saveAutostart(true);
    expect(localStorage.getItem("halvet-lirra-autostart")).toBe("1");
  });
});

const listing = (id: string, downloaded: boolean, multilingual = !id.endsWith(".en")) =>
  ({ id, label: id, description: "", sizeMb: 100, multilingual, downloaded }) as ModelListing;

const inputs = (over: Partial<DerivedInputs> = {}): DerivedInputs => ({
  settings: { ...defaultSettings },
  modelList: [listing("small.en", true)],
  enginePresent: true,
  enginePhase: null,
  hotkeyText: "F4",
  inputDevices: ["Mic"],
  downloadProgress: null,
  ...over,
});

describe("derived values", () => {
  it("lists the setup problems in order and runs only without any", () => {
    const all = deriveDashboard(
      inputs({ modelList: [listing("small.en", false)], hotkeyText: "  ", inputDevices: [] }),
    );
    expect(all.setupProblems).toEqual([
      "No speech model downloaded",
      "No global hotkey set",
      "No microphone detected",
    ]);
    expect(all.canRun).toBe(false);
    const ready = deriveDashboard(inputs());
    expect(ready.setupProblems).toEqual([]);
    expect(ready.modelReady && ready.canRun).toBe(true);
    expect(deriveDashboard(inputs({ enginePresent: false })).canRun).toBe(false);
  });

  it("names no missing model while the list is empty or the selected model downloads", () => {
    expect(deriveDashboard(inputs({ modelList: [] })).setupProblems).toEqual([]);
    const downloading = inputs({
      modelList: [listing("small.en", false)],
      downloadProgress: { id: "small.en", received: 1, total: 2 },
    });
    expect(deriveDashboard(downloading).setupProblems).toEqual([]);
    const other = { ...downloading, downloadProgress: { id: "base.en", received: 1, total: 2 } };
    expect(deriveDashboard(other).setupProblems).toEqual(["No speech model downloaded"]);
    const unknown = inputs({ settings: { ...defaultSettings, modelId: "nosuch" } });
    expect(deriveDashboard(unknown).setupProblems).toEqual(["No speech model downloaded"]);
  });

  it("takes English-only from the listing, else from the id", () => {
    const cases: [string, ModelListing[], boolean][] = [
      ["small.en", [listing("small.en", true)], true],
      ["small", [listing("small", true)], false],
      ["tiny.en", [], true],
      ["tiny", [], false],
      ["odd.en", [listing("odd.en", true, true)], false],
    ];
    for (const [modelId, modelList, englishOnly] of cases) {
      const settings = { ...defaultSettings, modelId };
      expect(deriveDashboard(inputs({ settings, modelList })).englishOnly, modelId).toBe(
        englishOnly,
      );
    }
  });

  it("knows the selected model is loading only from a loading phase for it", () => {
    const phase = (p: "loading" | "ready", modelId = "small.en") => ({ phase: p, modelId });
    expect(deriveDashboard(inputs({ enginePhase: phase("loading") })).loadingSelectedModel).toBe(
      true,
    );
    const otherModel = deriveDashboard(inputs({ enginePhase: phase("loading", "base.en") }));
    expect([otherModel.engineLoading, otherModel.loadingSelectedModel]).toEqual([true, false]);
    expect(deriveDashboard(inputs({ enginePhase: phase("ready") })).engineLoading).toBe(false);
  });
});
