import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  checkForUpdates,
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
  showDashboard,
  showOverlayMenu,
  startEngine,
  startListening,
  stopEngine,
  subscribeAll,
  testCue,
} from "../../src/ipc";
import type { Config, Unlisten } from "../../src/ipc";
import { FakeBridge, installFakeBridge } from "../fakeBridge";

let fake: FakeBridge;

beforeEach(() => {
  fake = installFakeBridge();
});

afterEach(() => {
  delete window.__LIRRA__;
});

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("command wrappers", () => {
  const config: Config = {
    device: null,
    mode: "toggle",
    language: "en",
    output: "paste",
    cleanup: true,
    vadSensitivity: 0.5,
    silenceMs: 700,
    modelId: "base.en",
    hideWidgetWhenIdle: false,
    ducking: "off",
    playCues: true,
    cueVolume: 0.6,
    cueSound: "glass",
    cueDevice: null,
  };
  const hotkey = "CommandOrControl+Shift+Space";
  const table: [string, () => Promise<unknown>, Record<string, unknown>][] = [
    ["get_app_version", getAppVersion, {}],
    ["list_input_devices", listInputDevices, {}],
    ["list_output_devices", listOutputDevices, {}],
    ["test_cue", testCue, {}],
    ["set_config", () => setConfig(config), { config }],
    ["status", getStatus, {}],
    ["engine_binary_present", engineBinaryPresent, {}],
    ["list_models", listModels, {}],
    ["download_model", () => downloadModel("small"), { id: "small" }],
    ["delete_model", () => deleteModel("tiny.en"), { id: "tiny.en" }],
    ["start_engine", () => startEngine("base"), { modelId: "base" }],
    ["stop_engine", stopEngine, {}],
    ["start_listening", startListening, {}],
    ["ptt_set", () => pttSet(false), { active: false }],
    ["set_hotkey", () => setHotkey(hotkey), { accelerator: hotkey }],
    ["check_for_updates", checkForUpdates, {}],
    ["install_update", installUpdate, {}],
    ["show_dashboard", showDashboard, {}],
    ["show_overlay_menu", showOverlayMenu, {}],
  ];

  it.each(table)("%s: calls only its command, passing the answer", async (command, call, args) => {
    const answer = { whatever: [1, "two"] };
    fake.respond(command, { value: answer });
    await expect(call()).resolves.toBe(answer);
    expect(fake.calls).toHaveLength(1);
    expect(fake.calls[0].command).toBe(command);
    expect(fake.calls[0].args).toStrictEqual(args);
  });

  it.each(table)("%s: rejects with exactly the back end's text", async (command, call) => {
    fake.respond(command, { error: "Model not downloaded: small — try again" });
    await expect(call()).rejects.toBe("Model not downloaded: small — try again");
  });

  it("hands the settings record over as it is, extra keys included", () => {
    const record = { ...config, futureKey: 3 };
    void setConfig(record);
    expect(fake.calls[0].args.config).toBe(record);
  });

  it("rejects, without throwing, when the page has no bridge", async () => {
    delete window.__LIRRA__;
    await expect(getStatus()).rejects.toEqual(expect.any(String));
    await expect(onStatus(() => {})).rejects.toEqual(expect.any(String));
    await expect(showAndFocus()).rejects.toEqual(expect.any(String));
  });
});

describe("event subscriptions", () => {
  const idle = { armed: false, recording: false, busy: false, engineRunning: false, modelId: null };
  type Subscribe = (handler: (payload: any) => void) => Promise<Unlisten>;
  const table: [string, Subscribe, unknown][] = [
    ["lirra://status", onStatus, { ...idle, armed: true, engineRunning: true, modelId: "base" }],
    ["lirra://transcript", onTranscript, "hello there"],
    ["lirra://level", onLevel, 0.42],
    ["lirra://level", onLevel, null],
    ["lirra://model-progress", onModelProgress, { id: "base", received: 10, total: 20 }],
    ["lirra://model-ready", onModelReady, { id: "base", ok: false, message: "disk full" }],
    ["lirra://engine-phase", onEnginePhase, { modelId: "base", phase: "error", message: null }],
    ["lirra://log", onLog, "[12:00:01] Engine ready"],
  ];

  it.each(table)("%s: passes the payload %j alone, and stops", async (event, listen, payload) => {
    const handler = vi.fn();
    const stop = await listen(handler);
    expect(fake.listens).toEqual([event]);
    fake.emit(event, payload);
    expect(handler.mock.calls).toEqual([[payload]]);
    expect(handler.mock.calls[0][0]).toBe(payload);
    stop();
    fake.emit(event, payload);
    expect(handler).toHaveBeenCalledTimes(1);
    expect(fake.listening(event)).toBe(0);
  });

  it("calls the open-dashboard handler with no argument, whatever the event carries", async () => {
    const handler = vi.fn();
    await onOpenDashboard(handler);
    expect(fake.listens).toEqual(["lirra://open-dashboard"]);
    fake.emit("lirra://open-dashboard", { reason: "tray" });
    fake.emit("lirra://open-dashboard", null);
    expect(handler.mock.calls).toEqual([[], []]);
  });

  it("passes a refused subscription on unchanged", async () => {
    fake.failListen("lirra://log", "listen refused");
    await expect(onLog(() => {})).rejects.toBe("listen refused");
  });
});

describe("showAndFocus", () => {
  it("shows the window, waits for it, then focuses it", async () => {
    let shown!: () => void;
    fake.bridge.window.show = () => {
      fake.windowCalls.push("show");
      return new Promise<void>((resolve) => (shown = resolve));
    };
    const done = showAndFocus();
    await flush();
    expect(fake.windowCalls).toEqual(["show"]);
    shown();
    await done;
    expect(fake.windowCalls).toEqual(["show", "setFocus"]);
  });

  it.each([
    ["show", ["show"]],
    ["setFocus", ["show", "setFocus"]],
  ])("rejects when %s fails, having asked for %j", async (failing, asked) => {
    fake.failWindow(failing);
    await expect(showAndFocus()).rejects.toBe(`window.${failing} failed`);
    expect(fake.windowCalls).toEqual(asked);
  });
});

describe("subscribeAll", () => {
  it("stops each subscription once it is made, whatever the others do", async () => {
    const first = vi.fn();
    const late = vi.fn();
    let resolveLate!: (unlisten: Unlisten) => void;
    const stop = subscribeAll([
      Promise.resolve(first),
      Promise.reject("refused"),
      Promise.resolve(() => {
        throw new Error("stop failed");
      }),
      new Promise<Unlisten>((resolve) => (resolveLate = resolve)),
    ]);
    expect(first).not.toHaveBeenCalled();
    stop();
    await flush();
    expect(first).toHaveBeenCalledTimes(1);
    expect(late).not.toHaveBeenCalled();
    resolveLate(late);
    await flush();
    expect(late).toHaveBeenCalledTimes(1);
  });
});
