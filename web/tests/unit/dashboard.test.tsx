import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useDashboard } from "../../src/dashboard/useDashboard";
import { offStatus } from "../../src/ipc";
import type { ModelListing, Status } from "../../src/ipc";
import { FakeBridge, installFakeBridge } from "../fakeBridge";

const listing = (id: string, downloaded: boolean): ModelListing => ({
  id,
  label: id,
  description: `${id} model`,
  sizeMb: 100,
  multilingual: !id.endsWith(".en"),
  downloaded,
});

const status = (over: Partial<Status> = {}): Status => ({ ...offStatus, ...over });

interface Situation {
  present?: boolean;
  models?: ModelListing[];
  inputs?: string[];
  status?: Status;
  storage?: Record<string, string>;
}

// A back end that answers every call at once and keeps its status as the starts change it; a
// test overrides what it wants to hold.
function backEnd(situation: Situation = {}): FakeBridge {
  localStorage.clear();
  for (const [key, value] of Object.entries(situation.storage ?? {})) {
    localStorage.setItem(key, value);
  }
  let now = situation.status ?? status();
  const fake = installFakeBridge();
  const publish = (next: Status) => {
    now = next;
    fake.emit("lirra://status", now);
  };
  return fake
    .respond("get_app_version", { value: "0.2.9" })
    .respond("engine_binary_present", { value: situation.present ?? true })
    .respond("set_config", { value: null })
    .respond("set_hotkey", { value: null })
    .respond("list_models", { value: situation.models ?? [listing("small.en", true)] })
    .respond("list_input_devices", { value: situation.inputs ?? ["Mic"] })
    .respond("list_output_devices", { value: ["Speakers"] })
    .respond("status", () => ({ value: now }))
    .respond("start_engine", (args) => {
      publish({ ...now, engineRunning: true, modelId: args.modelId as string });
      return { value: null };
    })
    .respond("start_listening", () => {
      publish({ ...now, armed: true, engineRunning: true });
      return { value: null };
    })
    .respond("download_model", { value: null });
}

async function mount(fake: FakeBridge) {
  const hook = renderHook(() => useDashboard());
  await act(async () => {
    await new Promise((resolve) => setTimeout(resolve, 0));
  });
  return { ...hook, fake, model: () => hook.result.current };
}

const settle = () =>
  act(async () => {
    await new Promise((resolve) => setTimeout(resolve, 0));
  });

const starts = (fake: FakeBridge) => ({
  engine: fake.of("start_engine").map((call) => call.args),
  listening: fake.of("start_listening").length,
});

beforeEach(() => vi.useRealTimers());
afterEach(() => localStorage.clear());

describe("mount", () => {
  it("pushes the defaults and F4 from empty storage", async () => {
    const fake = backEnd({ present: false });
    const { model } = await mount(fake);
    expect(model().settings.modelId).toBe("small.en");
    expect(model().hotkeyText).toBe("F4");
    expect(model().startOnLaunch).toBe(true);
    expect(fake.of("set_config")[0].args).toEqual({ config: model().settings });
    expect(fake.of("set_hotkey")[0].args).toEqual({ accelerator: "F4" });
    expect(fake.commands().slice(0, 8)).toEqual([
      "get_app_version",
      "engine_binary_present",
      "set_config",
      "set_hotkey",
      "list_models",
      "list_input_devices",
      "list_output_devices",
      "status",
    ]);
    expect(model().appVersion).toBe("0.2.9");
    const events = [
      "lirra://status",
      "lirra://transcript",
      "lirra://level",
      "lirra://model-progress",
      "lirra://model-ready",
      "lirra://engine-phase",
      "lirra://log",
      "lirra://open-dashboard",
    ];
    expect(fake.listens).toEqual(events);
    for (const event of events) {
      expect(fake.listening(event), event).toBe(1);
    }
  });

  it("pushes a stored record with its extra keys, and a hotkey of spaces unchanged", async () => {
    const fake = backEnd({
      present: false,
      storage: {
        "halvet-lirra-config": JSON.stringify({ output: "type", extra: 7 }),
        "halvet-lirra-hotkey": "   ",
      },
    });
    const { model } = await mount(fake);
    const pushed = fake.of("set_config")[0].args.config as Record<string, unknown>;
    expect(pushed.output).toBe("type");
    expect(pushed.extra).toBe(7);
    expect(pushed.modelId).toBe("small.en");
    expect(fake.of("set_hotkey")[0].args).toEqual({ accelerator: "   " });
    expect(model().setupProblems).toContain("No global hotkey set");
  });

  it("keeps the initial values when the mount calls fail", async () => {
    const fake = backEnd({ present: false })
      .respond("engine_binary_present", { error: "no" })
      .respond("get_app_version", { error: "no" })
      .respond("list_models", { error: "couldn't read models folder" });
    const { model } = await mount(fake);
    expect(model().enginePresent).toBe(true);
    expect(model().appVersion).toBe("");
    expect(model().activity).toContain("couldn't read models folder");
  });

  it("stops every subscription when it goes away", async () => {
    const fake = backEnd({ present: false });
    const { unmount } = await mount(fake);
    unmount();
    await settle();
    expect(fake.unlistened).toBe(8);
    expect(fake.listening("lirra://status")).toBe(0);
  });
});

describe("launch routine", () => {
  it("downloads the stored model on a first run and starts when it is ready", async () => {
    const fake = backEnd({ models: [listing("small.en", false), listing("base.en", false)] });
    const { model } = await mount(fake);
    expect(model().activity).toContain("First run — downloading small.en…");
    expect(fake.of("download_model").map((call) => call.args)).toEqual([{ id: "small.en" }]);
    expect(fake.windowCalls).toEqual([]);

    act(() => fake.emit("lirra://model-ready", { id: "small.en", ok: true, message: "" }));
    await settle();
    expect(starts(fake)).toEqual({ engine: [{ modelId: "small.en" }], listening: 1 });
    expect(model().activity.slice(0, 2)).toEqual([
      "Ready — small.en loaded, listening.",
      'Model "small.en" downloaded.',
    ]);
    expect(model().settingsOpen).toBe(false);
    expect(fake.windowCalls).toEqual([]);
  });

  it("shows the dashboard with the settings open when the first download fails", async () => {
    const fake = backEnd({ models: [listing("small.en", false)] });
    const { model } = await mount(fake);
    act(() => fake.emit("lirra://model-ready", { id: "small.en", ok: false, message: "boom" }));
    await settle();
    expect(model().activity[0]).toBe("Download failed: boom");
    expect(fake.windowCalls).toEqual(["show", "setFocus"]);
    expect(model().settingsOpen).toBe(true);
    expect(fake.of("start_engine")).toEqual([]);
  });

  it("shows the dashboard with the settings open when the first download cannot start", async () => {
    const fake = backEnd({ models: [listing("small.en", false)] }).respond("download_model", {
      error: "A download of small.en is already running.",
    });
    const { model } = await mount(fake);
    expect(model().activity[0]).toBe(
      "Download failed to start: A download of small.en is already running.",
    );
    expect(fake.windowCalls).toEqual(["show", "setFocus"]);
    expect(model().settingsOpen).toBe(true);
    // The routine no longer waits for that model.
    act(() => fake.emit("lirra://model-ready", { id: "small.en", ok: true, message: "" }));
    await settle();
    expect(fake.of("start_engine")).toEqual([]);
  });

  it("falls back to the first downloaded model and starts with it", async () => {
    const models = [listing("tiny.en", false), listing("base.en", true), listing("small", true)];
    const fake = backEnd({ models });
    const { model } = await mount(fake);
    expect(model().settings.modelId).toBe("base.en");
    expect(JSON.parse(localStorage.getItem("halvet-lirra-config")!).modelId).toBe("base.en");
    expect(starts(fake)).toEqual({ engine: [{ modelId: "base.en" }], listening: 1 });
    // The start sequence pushes the stored record, which already names the fallback.
    const pushes = fake.of("set_config").map((call) => call.args.config as { modelId: string });
    expect(pushes.at(-1)!.modelId).toBe("base.en");
    expect(fake.windowCalls).toEqual([]);
    expect(model().activity[0]).toBe("Ready — base.en loaded, listening.");
  });

  it("shows the dashboard, after the fallback, when the flag is off", async () => {
    const fake = backEnd({
      models: [listing("small.en", false), listing("base.en", true)],
      storage: { "halvet-lirra-autostart": "0" },
    });
    const { model } = await mount(fake);
    expect(model().settings.modelId).toBe("base.en");
    expect(fake.windowCalls).toEqual(["show", "setFocus"]);
    expect(fake.of("start_engine")).toEqual([]);
    expect(fake.of("download_model")).toEqual([]);
  });

  it("shows the dashboard without asking for models when the speech server is missing", async () => {
    const fake = backEnd({ present: false, models: [] });
    await mount(fake);
    expect(fake.windowCalls).toEqual(["show", "setFocus"]);
    // Only the mount's own listing.
    expect(fake.of("list_models")).toHaveLength(1);
    expect(fake.of("download_model")).toEqual([]);
  });

  it("does nothing when listening is on or a speech server runs", async () => {
    for (const running of [
      status({ armed: true, engineRunning: true }),
      status({ engineRunning: true }),
    ]) {
      // No microphone yet, so the watch stays out of it.
      const fake = backEnd({ status: running, inputs: [] });
      const { model, unmount } = await mount(fake);
      expect(fake.windowCalls).toEqual([]);
      expect(fake.of("start_engine")).toEqual([]);
      expect(model().activity).toEqual([]);
      unmount();
    }
  });

  it("shows the dashboard and says why when the start fails", async () => {
    // No microphone yet, so only the routine starts.
    const fake = backEnd({ inputs: [] }).respond("start_engine", {
      error: "whisper-server exited during startup.",
    });
    const { model } = await mount(fake);
    expect(model().activity[0]).toBe("Auto-start skipped: whisper-server exited during startup.");
    expect(fake.windowCalls).toEqual(["show", "setFocus"]);
    expect(fake.of("start_listening")).toEqual([]);
  });

  it.each([
    [
      "the dashboard cannot be shown",
      (fake: FakeBridge) => fake.failWindow("show"),
      { "halvet-lirra-autostart": "0" },
      ["show", "show"],
      "Auto-start skipped: window.show failed",
    ],
    [
      "the status is refused",
      (fake: FakeBridge) => fake.respond("status", { error: "no status" }),
      {},
      ["show", "setFocus"],
      "Auto-start skipped: no status",
    ],
  ])("shows the dashboard and says why when %s", async (_, fault, storage, windowCalls, line) => {
    // No microphone yet, so only the routine acts.
    const fake = backEnd({ inputs: [], storage });
    fault(fake);
    const { model } = await mount(fake);
    expect(fake.windowCalls).toEqual(windowCalls);
    expect(model().activity).toEqual([line]);
    expect(fake.of("start_engine")).toEqual([]);
  });

  it.each<[string, string, unknown, ModelListing[], Record<string, string>]>([
    // Would download the first model.
    ["asks whether the speech server is there", "engine_binary_present", true, [], {}],
    // Would show the dashboard.
    [
      "asks for the models",
      "list_models",
      [listing("small.en", true)],
      [],
      { "halvet-lirra-autostart": "0" },
    ],
    // Would start dictation.
    ["asks for the status", "status", status(), [listing("small.en", true)], {}],
  ])("does nothing when unmounted while it %s", async (_, command, answer, models, storage) => {
    const fake = backEnd({ inputs: [], models, storage }).respond(command, () => undefined);
    const { unmount } = await mount(fake);
    const asked = fake.commands().length;
    unmount();
    for (const call of fake.of(command)) call.resolve(answer);
    await settle();
    // Questions may still go out; nothing that acts does.
    const acting = ["download_model", "set_config", "start_engine", "start_listening"];
    expect(
      fake
        .commands()
        .slice(asked)
        .filter((name) => acting.includes(name)),
    ).toEqual([]);
    expect(fake.windowCalls).toEqual([]);
  });

  it("gives a rejected listing as no model: a first-run download", async () => {
    const fake = backEnd().respond("list_models", { error: "couldn't read models folder" });
    await mount(fake);
    expect(fake.of("download_model").map((call) => call.args)).toEqual([{ id: "small.en" }]);
  });
});

describe("microphone watch", () => {
  it("and the launch routine together start dictation once", async () => {
    // Every answer at once: the watch sees the microphone arrive while the routine runs.
    const fake = backEnd({});
    const { model } = await mount(fake);
    await settle();
    expect(starts(fake)).toEqual({ engine: [{ modelId: "small.en" }], listening: 1 });
    expect(model().activity.filter((line) => line.startsWith("Ready — "))).toHaveLength(1);
  });

  it("holds a second start while the first waits for the speech server", async () => {
    const fake = backEnd({ inputs: [] }).respond("start_engine", () => undefined);
    const { model } = await mount(fake);
    expect(fake.of("start_engine")).toHaveLength(1);
    fake.respond("list_input_devices", { value: ["Mic"] });
    act(() => model().refreshDevices());
    await settle();
    act(() => fake.pending("start_engine").resolve(null));
    await settle();
    expect(starts(fake)).toEqual({ engine: [{ modelId: "small.en" }], listening: 1 });
    expect(model().activity).toEqual(["Ready — small.en loaded, listening."]);
  });

  it("keeps a first-run continuation out while the watch's start waits", async () => {
    const fake = backEnd({ models: [listing("small.en", false)], inputs: [] }).respond(
      "start_engine",
      () => undefined,
    );
    const { model } = await mount(fake);
    // The model lands and a microphone appears before the model-ready event is handled.
    fake.respond("list_models", { value: [listing("small.en", true)] });
    act(() => model().refreshModels());
    await settle();
    fake.respond("list_input_devices", { value: ["Mic"] });
    act(() => model().refreshDevices());
    await settle();
    expect(fake.of("start_engine")).toHaveLength(1);
    act(() => fake.emit("lirra://model-ready", { id: "small.en", ok: true, message: "" }));
    await settle();
    act(() => fake.pending("start_engine").resolve(null));
    await settle();
    expect(starts(fake)).toEqual({ engine: [{ modelId: "small.en" }], listening: 1 });
    expect(model().activity).toEqual([
      "Ready — small.en loaded, listening.",
      'Model "small.en" downloaded.',
      "Microphone detected — getting ready.",
      "First run — downloading small.en…",
    ]);
  });

  it("starts dictation when a microphone appears after launch", async () => {
    const fake = backEnd({ inputs: [], status: status({ engineRunning: true }) });
    const { model } = await mount(fake);
    expect(fake.of("start_engine")).toEqual([]);
    fake.respond("list_input_devices", { value: ["USB Mic"] });
    act(() => model().refreshDevices());
    await settle();
    expect(model().activity).toEqual([
      "Ready — small.en loaded, listening.",
      "Microphone detected — getting ready.",
    ]);
    expect(starts(fake)).toEqual({ engine: [{ modelId: "small.en" }], listening: 1 });
  });

  it("starts nothing at a page load while listening is on, though the status comes after the microphones", async () => {
    const listening = status({ armed: true, engineRunning: true });
    const fake = backEnd({ status: listening }).respond("status", () => undefined);
    const { model } = await mount(fake);
    expect(fake.of("list_input_devices")[0].settled).toBe(true);
    // The mount's question, then the launch routine's.
    act(() => fake.pending("status").resolve(listening));
    await settle();
    act(() => fake.pending("status").resolve(listening));
    await settle();
    expect(model().inputDevices).toEqual(["Mic"]);
    expect(fake.of("set_config")).toHaveLength(1);
    expect(fake.of("start_engine")).toEqual([]);
    expect(model().activity).toEqual([]);
  });

  it("writes one line when the microphone goes while listening, and nothing when it returns", async () => {
    const fake = backEnd({ status: status({ armed: true, engineRunning: true }) });
    const { model } = await mount(fake);
    fake.respond("list_input_devices", { value: [] });
    act(() => model().refreshDevices());
    await settle();
    act(() => model().refreshDevices());
    await settle();
    fake.respond("list_input_devices", { value: ["Mic"] });
    act(() => model().refreshDevices());
    await settle();
    expect(model().activity).toEqual([
      "Microphone removed — will reconnect automatically when one is back.",
    ]);
    expect(fake.of("start_engine")).toEqual([]);
  });
});

describe("settings", () => {
  it("switches the language to English for an English-only model and pushes it", async () => {
    const fake = backEnd({
      present: false,
      models: [listing("small", true), listing("small.en", true)],
      storage: { "halvet-lirra-config": JSON.stringify({ modelId: "small", language: "de" }) },
    });
    const { model } = await mount(fake);
    expect(model().settings.language).toBe("de");
    act(() => model().updateSettings({ modelId: "small.en" }));
    await settle();
    expect(model().settings).toMatchObject({ modelId: "small.en", language: "en" });
    const pushes = fake.of("set_config").map((call) => call.args.config as Record<string, unknown>);
    expect(pushes.at(-1)).toMatchObject({ modelId: "small.en", language: "en" });
    expect(JSON.parse(localStorage.getItem("halvet-lirra-config")!).language).toBe("en");
  });

  it("stores and pushes each change, and writes a refused push", async () => {
    const fake = backEnd({ present: false });
    const { model } = await mount(fake);
    fake.respond("set_config", { error: "invalid args `config` for command `set_config`: x" });
    act(() => {
      model().updateSettings({ output: "type" });
      model().updateSettings({ cleanup: false });
    });
    await settle();
    const pushes = fake
      .of("set_config")
      .slice(-2)
      .map((call) => call.args.config);
    expect(pushes).toMatchObject([
      { output: "type", cleanup: true },
      { output: "type", cleanup: false },
    ]);
    expect(JSON.parse(localStorage.getItem("halvet-lirra-config")!)).toMatchObject({
      output: "type",
      cleanup: false,
    });
    expect(model().activity[0]).toBe("invalid args `config` for command `set_config`: x");
  });

  it("applies a trimmed hotkey, F4 for an empty one, and keeps it when refused", async () => {
    const fake = backEnd({ present: false });
    const { model } = await mount(fake);
    act(() => model().applyHotkey("  Alt+K "));
    await settle();
    expect(model().hotkeyText).toBe("Alt+K");
    expect(model().activity[0]).toBe("Hotkey set to Alt+K");
    fake.respond("set_hotkey", { error: "bad key" });
    act(() => model().applyHotkey("   "));
    await settle();
    expect(model().hotkeyText).toBe("F4");
    expect(localStorage.getItem("halvet-lirra-hotkey")).toBe("F4");
    expect(model().activity[0]).toBe("Hotkey error: bad key");
    act(() => model().changeAutostart(false));
    expect(model().startOnLaunch).toBe(false);
    expect(localStorage.getItem("halvet-lirra-autostart")).toBe("0");
  });
});

describe("events", () => {
  it("handles each back-end event", async () => {
    const fake = backEnd({ present: false });
    const { model } = await mount(fake);
    act(() => {
      fake.emit(
        "lirra://status",
        status({ armed: true, engineRunning: true, modelId: "small.en" }),
      );
      fake.emit("lirra://level", null);
      fake.emit("lirra://model-progress", { id: "base.en", received: 5, total: 10 });
      fake.emit("lirra://engine-phase", { modelId: "small.en", phase: "error" });
      fake.emit("lirra://log", "Transcribing…");
      model().setSettingsOpen(true);
    });
    expect(model().backendStatus.modelId).toBe("small.en");
    expect(model().micLevel.get()).toBeNull();
    expect(model().downloadProgress).toEqual({ id: "base.en", received: 5, total: 10 });
    expect(model().activity).toEqual(["Transcribing…", "Engine failed to start: unknown error"]);
    act(() => fake.emit("lirra://open-dashboard", null));
    expect(model().settingsOpen).toBe(false);

    const listings = fake.of("list_models").length;
    act(() => fake.emit("lirra://model-ready", { id: "base.en", ok: true, message: "" }));
    await settle();
    expect(model().downloadProgress).toBeNull();
    expect(fake.of("list_models")).toHaveLength(listings + 1);
    expect(model().activity[0]).toBe('Model "base.en" downloaded.');
    expect(fake.of("start_engine")).toEqual([]);
  });

  it("keeps the newest 50 transcripts and 40 activity lines, newest first", async () => {
    const fake = backEnd({ present: false });
    const { model } = await mount(fake);
    act(() => {
      for (let i = 0; i < 60; i++) {
        fake.emit("lirra://transcript", `t${i}`);
        fake.emit("lirra://log", `l${i}`);
      }
    });
    expect(model().transcripts).toHaveLength(50);
    expect(model().transcripts[0]).toBe("t59");
    expect(model().activity).toHaveLength(40);
    expect(model().activity[39]).toBe("l20");
  });
});

describe("handlers", () => {
  it("turns the power off, on, or opens the settings when the setup is not done", async () => {
    const fake = backEnd({ present: false, inputs: [] });
    const { model } = await mount(fake);
    act(() => model().togglePower());
    expect(model().settingsOpen).toBe(true);
    expect(fake.of("start_listening")).toEqual([]);

    const ready = backEnd({
      status: status({ engineRunning: true }),
      storage: { "halvet-lirra-autostart": "0" },
    }).respond("stop_engine", { error: "ignored" });
    const { model: readyModel } = await mount(ready);
    act(() => readyModel().togglePower());
    await settle();
    expect(ready.of("stop_engine")).toHaveLength(1);
    expect(readyModel().activity).toEqual([]);
    act(() => ready.emit("lirra://status", status()));
    ready.respond("start_listening", { error: "No microphone found" });
    act(() => readyModel().togglePower());
    await settle();
    expect(readyModel().activity[0]).toBe("No microphone found");
  });

  it("sends one push-to-talk on and one off per press", async () => {
    const fake = backEnd({ present: true, storage: { "halvet-lirra-autostart": "0" } }).respond(
      "ptt_set",
      { value: null },
    );
    const { model } = await mount(fake);
    act(() => {
      model().pttDown();
      model().pttDown();
      model().pttUp();
      model().pttUp();
    });
    expect(fake.of("ptt_set").map((call) => call.args)).toEqual([
      { active: true },
      { active: false },
    ]);
  });

  it("reports update checks", async () => {
    const fake = backEnd({ present: false });
    const { model } = await mount(fake);
    fake.respond("check_for_updates", () => undefined);
    act(() => model().checkUpdates());
    expect(model().updateText).toBe("Checking…");
    act(() =>
      fake.pending("check_for_updates").resolve({
        available: true,
        currentVersion: "0.2.9",
        latestVersion: "0.3.0",
        notes: "n",
      }),
    );
    await settle();
    expect([model().updateText, model().updateAvailable]).toEqual([
      "Update available: v0.3.0",
      true,
    ]);
    act(() => model().checkUpdates());
    act(() => fake.pending("check_for_updates").reject("Updater unavailable: no key"));
    await settle();
    expect([model().updateText, model().updateAvailable]).toEqual([
      "Update check failed: Updater unavailable: no key",
      true,
    ]);
    act(() => model().checkUpdates());
    act(() =>
      fake.pending("check_for_updates").resolve({
        available: false,
        currentVersion: "0.2.9",
        latestVersion: null,
        notes: null,
      }),
    );
    await settle();
    expect([model().updateText, model().updateAvailable]).toEqual(["Up to date (v0.2.9)", false]);
  });

  it("keeps the copied mark 1,200 ms, and moves it to a second copy, which the first timer does not clear", async () => {
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    const fake = backEnd({ present: false });
    const { model } = await mount(fake);
    vi.useFakeTimers();
    await act(async () => model().copyText("newest", -1));
    expect(model().copiedIndex).toBe(-1);
    await act(async () => vi.advanceTimersByTime(1199));
    expect(model().copiedIndex).toBe(-1);
    await act(async () => vi.advanceTimersByTime(1));
    expect(model().copiedIndex).toBeNull();

    await act(async () => model().copyText("newest", -1));
    await act(async () => vi.advanceTimersByTime(800));
    await act(async () => model().copyText("older", 0));
    expect(model().copiedIndex).toBe(0);
    // The first copy's time is up, the second's not yet.
    await act(async () => vi.advanceTimersByTime(400));
    expect(model().copiedIndex).toBe(0);
    await act(async () => vi.advanceTimersByTime(799));
    expect(model().copiedIndex).toBe(0);
    await act(async () => vi.advanceTimersByTime(1));
    expect(model().copiedIndex).toBeNull();
    expect(writeText.mock.calls).toEqual([["newest"], ["newest"], ["older"]]);
    vi.useRealTimers();

    writeText.mockImplementation(() => Promise.reject(new Error("denied")));
    await act(async () => model().copyText("x", 3));
    expect(model().copiedIndex).toBeNull();
  });

  it("polls the devices every 3 s only while no microphone is listed or a server runs", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    const fake = backEnd({ present: false, inputs: [] });
    const { model } = await mount(fake);
    const asked = () => fake.of("list_input_devices").length;
    const before = asked();
    await act(async () => vi.advanceTimersByTime(2999));
    expect(asked()).toBe(before);
    await act(async () => vi.advanceTimersByTime(1));
    expect(asked()).toBe(before + 1);
    await act(async () => vi.advanceTimersByTime(3000));
    expect(asked()).toBe(before + 2);
    // A change of the server flag sets the timer up again from that moment.
    await act(async () => vi.advanceTimersByTime(2000));
    act(() => fake.emit("lirra://status", status({ engineRunning: true })));
    await act(async () => vi.advanceTimersByTime(2999));
    expect(asked()).toBe(before + 2);
    await act(async () => vi.advanceTimersByTime(1));
    expect(asked()).toBe(before + 3);
    act(() => fake.emit("lirra://status", status()));
    fake.respond("list_input_devices", { value: ["Mic"] });
    await act(async () => vi.advanceTimersByTime(3000));
    await settle();
    expect(model().inputDevices).toEqual(["Mic"]);
    const settled = asked();
    await act(async () => vi.advanceTimersByTime(9000));
    expect(asked()).toBe(settled);
    act(() => fake.emit("lirra://status", status({ engineRunning: true })));
    await act(async () => vi.advanceTimersByTime(3000));
    expect(asked()).toBe(settled + 1);
    vi.useRealTimers();
  });
});
