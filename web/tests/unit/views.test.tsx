import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { Config, Mode, ModelListing, Status } from "../../src/ipc";
import { createLevelStore } from "../../src/shared";
import type { DashboardActions, DashboardModel } from "../../src/dashboard/model";
import { defaultSettings } from "../../src/dashboard/storage";
import { DashboardView } from "../../src/dashboard/views/DashboardView";
import { HotkeyCapture } from "../../src/dashboard/views/HotkeyCapture";

afterEach(cleanup);

const settings: Config = { ...defaultSettings };

const small: ModelListing = {
  id: "small.en",
  label: "Small (English)",
  description: "Good balance of speed and accuracy.",
  sizeMb: 466,
  multilingual: false,
  downloaded: true,
};
const base: ModelListing = {
  id: "base",
  label: "Base",
  description: "",
  sizeMb: 141.5,
  multilingual: true,
  downloaded: false,
};

type Overrides = Partial<Omit<DashboardModel, "settings" | "backendStatus">> & {
  settings?: Partial<Config>;
  backendStatus?: Partial<Status>;
};

function makeModel(over: Overrides = {}): DashboardModel {
  const actions: DashboardActions = {
    updateSettings: vi.fn(),
    applyHotkey: vi.fn(),
    changeAutostart: vi.fn(),
    togglePower: vi.fn(),
    pttDown: vi.fn(),
    pttUp: vi.fn(),
    checkUpdates: vi.fn(),
    copyText: vi.fn(),
    refreshModels: vi.fn(),
    refreshDevices: vi.fn(),
    appendLog: vi.fn(),
    setSettingsOpen: vi.fn(),
    clearTranscripts: vi.fn(),
    clearActivity: vi.fn(),
    downloadSelectedModel: vi.fn(),
    deleteSelectedModel: vi.fn(),
    toggleRecording: vi.fn(),
    testCue: vi.fn(),
    installUpdate: vi.fn(),
    minimizeWindow: vi.fn(),
    closeWindow: vi.fn(),
  };
  const { settings: settingsOver, backendStatus: statusOver, ...rest } = over;
  return {
    appVersion: "0.2.9",
    enginePresent: true,
    settingsOpen: false,
    hotkeyText: "F4",
    startOnLaunch: true,
    modelList: [small, base],
    inputDevices: ["Built-in Microphone"],
    outputDevices: ["Speakers"],
    micLevel: createLevelStore(),
    transcripts: [],
    activity: [],
    copiedIndex: null,
    downloadProgress: null,
    enginePhase: null,
    updateText: "",
    updateAvailable: false,
    selectedModel: small,
    englishOnly: true,
    modelReady: true,
    engineLoading: false,
    loadingSelectedModel: false,
    setupProblems: [],
    canRun: true,
    ...actions,
    ...rest,
    settings: { ...settings, ...settingsOver },
    backendStatus: {
      armed: false,
      recording: false,
      busy: false,
      engineRunning: false,
      modelId: null,
      ...statusOver,
    },
  };
}

function show(over: Overrides = {}) {
  const model = makeModel(over);
  const view = render(<DashboardView model={model} />);
  return { model, ...view };
}

const settingsView = (over: Overrides = {}) => show({ settingsOpen: true, ...over });

describe("layout", () => {
  it("shows the bars, then HOME or SETTINGS in the content area", () => {
    const { container, rerender, model } = show();
    const app = container.firstElementChild!;
    expect(app.className).toBe("app");
    expect([...app.children].map((child) => child.className)).toEqual([
      "titlebar",
      "statusbar",
      "content",
    ]);
    expect(screen.getByText("Transcript")).toBeTruthy();
    expect(screen.queryByText("Capture")).toBeNull();

    rerender(<DashboardView model={{ ...model, settingsOpen: true }} />);
    expect(screen.queryByText("Transcript")).toBeNull();
    const titles = [...container.querySelectorAll(".card-title")].map((h) => h.textContent);
    expect(titles).toEqual(["Model", "Capture", "General", "About"]);
  });

  it("warns between the status bar and the content while the engine is missing", () => {
    const { container } = show({ enginePresent: false });
    const banner = container.querySelector(".statusbar + .banner.banner-warn")!;
    expect(banner.textContent).toBe(
      "Engine missing — run scripts/fetch-engine (dev) or reinstall.",
    );
    expect(banner.querySelector("code")!.textContent).toBe("scripts/fetch-engine");
    expect(banner.nextElementSibling!.className).toBe("content");
  });
});

describe("title bar", () => {
  it("shows no version while it is unknown, and the About card reads the name alone", () => {
    const { container } = settingsView({ appVersion: "" });
    expect(container.querySelector(".titlebar")!.textContent).toBe("Halvet Lirra");
    expect(screen.getByText("About").nextElementSibling!.textContent).toBe("Halvet Lirra ");
  });

  it("shows a known version in both places", () => {
    const { container } = settingsView();
    expect(container.querySelector(".titlebar-version")!.textContent).toBe("v0.2.9");
    expect(screen.getByText("About").nextElementSibling!.textContent).toBe("Halvet Lirra v0.2.9");
  });

  it("marks the bar and its left part, and nothing inside them, as drag regions", () => {
    const { container } = show();
    const marked = [...container.querySelectorAll("[data-drag-region]")];
    expect(marked.map((element) => element.className)).toEqual(["titlebar", "titlebar-left"]);
  });

  it.each([
    [false, "Settings", "false", "win-btn"],
    [true, "Back", "true", "win-btn is-active"],
  ])("settings open %s: tooltip %s", (open, tooltip, pressed, className) => {
    const { model } = show({ settingsOpen: open });
    const toggle = screen.getByRole("button", { name: "Settings" });
    expect(toggle.title).toBe(tooltip);
    expect(toggle.getAttribute("aria-pressed")).toBe(pressed);
    expect(toggle.className).toBe(className);
    fireEvent.click(toggle);
    const flip = vi.mocked(model.setSettingsOpen).mock.calls[0][0];
    expect(typeof flip === "function" && flip(open)).toBe(!open);
  });

  it("minimises and closes the window", () => {
    const { model } = show();
    const minimize = screen.getByRole("button", { name: "Minimize" });
    const close = screen.getByRole("button", { name: "Close to tray" });
    expect([minimize.title, close.title, close.className]).toEqual([
      "Minimize",
      "Close to tray",
      "win-btn win-btn-close",
    ]);
    fireEvent.click(minimize);
    fireEvent.click(close);
    expect(model.minimizeWindow).toHaveBeenCalledTimes(1);
    expect(model.closeWindow).toHaveBeenCalledTimes(1);
  });
});

describe("status bar", () => {
  it("shows the pill's tone, turns the power over and names the loaded model", () => {
    const { container, model } = show({
      backendStatus: { engineRunning: true, armed: true, recording: true, modelId: "small.en" },
    });
    const pill = container.querySelector(".statusbar .pill")!;
    expect(pill.className).toBe("pill pill-rec pill-toggle");
    expect(pill.textContent).toBe("Recording");
    expect(pill.getAttribute("title")).toBe("Turn off");
    fireEvent.click(pill);
    expect(model.togglePower).toHaveBeenCalledTimes(1);
    expect(container.querySelector(".statusbar-model")!.textContent).toBe("small.en");

    const bars = container.querySelector(".statusbar .vbars")!;
    expect(bars.getAttribute("title")).toBe("Microphone level");
    expect(bars.querySelectorAll(".vbar")).toHaveLength(9);
  });

  it("offers to turn on and shows no model while no server runs", () => {
    const { container } = show();
    const pill = container.querySelector(".statusbar .pill")!;
    expect([pill.className, pill.textContent, pill.getAttribute("title")]).toEqual([
      "pill pill-off pill-toggle",
      "Off",
      "Turn on",
    ]);
    expect(container.querySelector(".statusbar-model")).toBeNull();
  });
});

describe("setup banner", () => {
  const problems = ["No speech model downloaded", "No global hotkey set", "No microphone detected"];

  it("lists several problems under a bold heading, in their order", () => {
    const { model } = show({ setupProblems: problems });
    const banner = screen.getByTitle("Open settings to finish setup");
    expect(within(banner).getByText("Finish setup to start dictating:").tagName).toBe("STRONG");
    const items = within(banner)
      .getAllByRole("listitem")
      .map((item) => item.textContent);
    expect(items).toEqual(problems);
    expect(banner.textContent).toContain("Open settings →");
    fireEvent.click(banner);
    expect(model.setSettingsOpen).toHaveBeenCalledWith(true);
  });

  it("puts a single problem on one line", () => {
    show({ setupProblems: ["No global hotkey set"] });
    const banner = screen.getByTitle("Open settings to finish setup");
    expect(banner.querySelector("ul, strong")).toBeNull();
    expect(banner.textContent).toBe(
      "No global hotkey set — finish setup to start dictating.Open settings →",
    );
  });

  it("is absent without problems", () => {
    show();
    expect(screen.queryByTitle("Open settings to finish setup")).toBeNull();
  });
});

describe("hero", () => {
  const mic = (container: HTMLElement) => container.querySelector<HTMLElement>("button.mic")!;

  it.each<[string, boolean, Mode, boolean, string, string[]]>([
    ["off, push-to-talk", false, "push_to_talk", false, "is-off", ["togglePower"]],
    ["off, continuous", false, "continuous", false, "is-off", ["togglePower"]],
    ["push-to-talk", true, "push_to_talk", false, "is-ready", ["pttDown", "pttUp", "pttUp"]],
    ["toggle", true, "toggle", false, "is-ready", ["toggleRecording"]],
    ["toggle, recording", true, "toggle", true, "is-rec", ["toggleRecording"]],
    ["continuous", true, "continuous", true, "is-rec", []],
  ])("mic button %s", (_, running, mode, recording, state, calls) => {
    const { container, model } = show({
      settings: { mode },
      backendStatus: { engineRunning: running, armed: running, recording },
    });
    const button = mic(container);
    expect(button.className).toBe(`mic ${state}`);
    fireEvent.mouseDown(button);
    fireEvent.mouseUp(button);
    fireEvent.click(button);
    fireEvent.mouseLeave(button);
    const names = ["togglePower", "pttDown", "pttUp", "toggleRecording"] as const;
    const made = names.flatMap((name) =>
      vi.mocked(model[name]).mock.calls.map(() => name as string),
    );
    expect(made).toEqual(calls);
  });

  it("starts push-to-talk with the primary button only", () => {
    const { container, model } = show({
      settings: { mode: "push_to_talk" },
      backendStatus: { engineRunning: true },
    });
    fireEvent.mouseDown(mic(container), { button: 2 });
    expect(model.pttDown).not.toHaveBeenCalled();
  });

  it.each<[boolean, Mode, boolean, string]>([
    [true, "push_to_talk", false, "Hold to talk"],
    [true, "push_to_talk", true, "Recording — release"],
    [true, "toggle", false, "Tap to dictate"],
    [true, "toggle", true, "Recording — tap to stop"],
    [true, "continuous", false, "Listening — just speak"],
    [true, "continuous", true, "Listening…"],
    [false, "toggle", false, "Turn on to start"],
  ])("running %s in %s, recording %s: %s", (running, mode, recording, caption) => {
    const { container } = show({
      settings: { mode },
      backendStatus: { engineRunning: running, recording },
    });
    expect(container.querySelector(".hero-caption")!.textContent).toBe(caption);
    expect(screen.getByRole("button", { name: caption })).toBe(mic(container));
  });

  it.each<[Mode, string]>([
    ["push_to_talk", "or hold"],
    ["toggle", "or press"],
    ["continuous", "or press"],
  ])("names the hotkey in %s mode: %s", (mode, words) => {
    const { container } = show({
      settings: { mode },
      hotkeyText: "CommandOrControl+Shift+Space",
    });
    const keys = container.querySelector(".hero-keys")!;
    const caps = [...keys.querySelectorAll("kbd.keycap")].map((cap) => cap.textContent);
    expect(caps).toEqual(["Ctrl", "Shift", "Space"]);
    expect(keys.textContent).toBe(words + " CtrlShiftSpace");
  });

  it("switches the mode and the power", () => {
    const { container, model } = show({ backendStatus: { engineRunning: true } });
    const toggle = screen.getByRole("button", { name: "Toggle" });
    expect(toggle.getAttribute("aria-pressed")).toBe("true");
    fireEvent.click(screen.getByRole("button", { name: "Continuous" }));
    expect(model.updateSettings).toHaveBeenCalledWith({ mode: "continuous" });

    const power = container.querySelector<HTMLElement>(".power")!;
    expect([power.className, power.textContent, power.title]).toEqual([
      "power is-on",
      "On",
      "Turn off",
    ]);
    fireEvent.click(power);
    expect(model.togglePower).toHaveBeenCalledTimes(1);
  });
});

describe("transcript card", () => {
  it("asks for dictation while it has nothing", () => {
    show();
    expect(screen.getByText("Dictated text shows up here.")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Copy" })).toBeNull();
    expect(screen.queryByRole("button", { name: "Clear" })).toBeNull();
  });

  it("copies the newest and the older texts with their positions", () => {
    const transcripts = ["newest\nsecond line", "older one", "oldest"];
    const { container, model } = show({ transcripts });
    const latest = container.querySelector<HTMLElement>(".transcript-latest")!;
    expect(latest.textContent).toBe("newest\nsecond line");
    expect(latest.title).toBe("Click to copy");
    fireEvent.click(latest);
    fireEvent.click(screen.getByRole("button", { name: "Copy" }));
    fireEvent.click(screen.getByText("oldest"));
    fireEvent.click(screen.getByText("older one"));
    expect(vi.mocked(model.copyText).mock.calls).toEqual([
      ["newest\nsecond line", -1],
      ["newest\nsecond line", -1],
      ["oldest", 1],
      ["older one", 0],
    ]);
    fireEvent.click(screen.getByRole("button", { name: "Clear" }));
    expect(model.clearTranscripts).toHaveBeenCalledTimes(1);
  });

  it.each([
    [-1, "Copied", ["older one", "oldest"]],
    [1, "Copy", ["older one", "Copied"]],
    [null, "Copy", ["older one", "oldest"]],
  ])("copied index %s", (copiedIndex, button, items) => {
    const { container } = show({ transcripts: ["newest", "older one", "oldest"], copiedIndex });
    expect(container.querySelector(".card-actions button")!.textContent).toBe(button);
    const older = [...container.querySelectorAll(".transcript-item")].map((li) => li.textContent);
    expect(older).toEqual(items);
  });
});

describe("HotkeyCapture", () => {
  function capture(value = "F4") {
    const onChange = vi.fn();
    const user = userEvent.setup();
    render(
      <>
        <HotkeyCapture value={value} onChange={onChange} />
        <button type="button">elsewhere</button>
      </>,
    );
    const button = screen.getByTitle("Click, then press your shortcut");
    return { onChange, user, button };
  }

  it("shows the key caps of its value while idle", () => {
    const { button } = capture("CommandOrControl+Shift+Space");
    expect(button.className).toBe("hotkey");
    const caps = [...button.querySelectorAll("kbd")].map((cap) => cap.textContent);
    expect(caps).toEqual(["Ctrl", "Shift", "Space"]);
  });

  it("waits through a lone modifier and hands over the chord", async () => {
    const { onChange, user, button } = capture();
    await user.click(button);
    expect(button.className).toBe("hotkey is-recording");
    expect(button.textContent).toBe("Press keys… Esc to cancel");
    await user.keyboard("{Control}");
    expect(onChange).not.toHaveBeenCalled();
    expect(button.className).toBe("hotkey is-recording");
    await user.keyboard("{Control>}k{/Control}");
    expect(onChange).toHaveBeenCalledExactlyOnceWith("CommandOrControl+K");
    expect(button.className).toBe("hotkey");
  });

  it("reads the logo key (Meta) as Ctrl", async () => {
    const { onChange, user, button } = capture();
    await user.click(button);
    await user.keyboard("{Meta>}k{/Meta}");
    expect(onChange).toHaveBeenCalledExactlyOnceWith("CommandOrControl+K");
  });

  it("keeps every key from the rest of the page while capturing", async () => {
    const { user, button } = capture();
    const seen = vi.fn();
    window.addEventListener("keydown", seen);
    document.addEventListener("keydown", seen, true);
    try {
      await user.click(button);
      const event = new KeyboardEvent("keydown", { key: "Shift", bubbles: true, cancelable: true });
      act(() => {
        button.dispatchEvent(event);
      });
      expect(event.defaultPrevented).toBe(true);
      // Enter would otherwise press the focused button, which ends the capture.
      await user.keyboard("{Enter}");
      expect(seen).not.toHaveBeenCalled();
    } finally {
      window.removeEventListener("keydown", seen);
      document.removeEventListener("keydown", seen, true);
    }
  });

  it.each<[string, (ctx: ReturnType<typeof capture>) => Promise<void>]>([
    ["Escape", ({ user }) => user.keyboard("{Escape}")],
    ["a second click", ({ user, button }) => user.click(button)],
    ["a click elsewhere", ({ user }) => user.click(screen.getByText("elsewhere"))],
  ])("%s ends capturing without a change", async (_, end) => {
    const ctx = capture();
    await ctx.user.click(ctx.button);
    await end(ctx);
    expect(ctx.button.className).toBe("hotkey");
    expect(ctx.button.textContent).toBe("F4");
    await ctx.user.keyboard("k");
    expect(ctx.onChange).not.toHaveBeenCalled();
  });
});

describe("model card", () => {
  it("lists the models with their sizes and follows the chosen one", async () => {
    const { model } = settingsView();
    const select = screen.getByRole<HTMLSelectElement>("combobox", { name: "Model" });
    expect([...select.options].map((option) => [option.value, option.text])).toEqual([
      ["small.en", "Small (English) · 466 MB · downloaded"],
      ["base", "Base · 142 MB"],
    ]);
    expect(select.value).toBe("small.en");
    expect(screen.getByText("Good balance of speed and accuracy.")).toBeTruthy();
    await userEvent.selectOptions(select, "base");
    expect(model.updateSettings).toHaveBeenCalledWith({ modelId: "base" });
  });

  it.each([
    ["of unknown length", 1_572_864, 0, "0%", "Downloading… 2 MB"],
    ["a quarter through", 1_048_576, 4_194_304, "25%", "Downloading… 1 MB / 4 MB"],
    ["with a half percent", 1, 200, "1%", "Downloading… 0 MB / 0 MB"],
    ["at 14.5 %", 29, 200, "15%", "Downloading… 0 MB / 0 MB"],
    ["at 28.5 %", 57, 200, "29%", "Downloading… 0 MB / 0 MB"],
    ["at 14.5 % of a thousand", 145, 1000, "15%", "Downloading… 0 MB / 0 MB"],
  ])("shows a download %s", (_, received, total, width, text) => {
    const { container } = settingsView({
      downloadProgress: { id: "small.en", received, total },
      selectedModel: { ...small, downloaded: false },
    });
    const fill = container.querySelector<HTMLElement>(".progress-fill")!;
    expect(fill.style.width).toBe(width);
    expect(screen.getByText(text)).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Download" })).toBeNull();
  });

  it("ignores the download of another model", () => {
    const { container } = settingsView({
      downloadProgress: { id: "base", received: 5, total: 10 },
    });
    expect(container.querySelector(".progress")).toBeNull();
    expect(screen.getByRole("button", { name: "Delete download" })).toBeTruthy();
  });

  it("sweeps while the selected model loads", () => {
    const { container } = settingsView({ loadingSelectedModel: true, engineLoading: true });
    expect(container.querySelector(".progress-loading .progress-sweep")).toBeTruthy();
    expect(
      screen.getByText("Loading the model into memory… the first start can take a few seconds."),
    ).toBeTruthy();
  });

  it("offers the download of a model that is not on disk", () => {
    const { model } = settingsView({
      settings: { modelId: "base" },
      selectedModel: base,
    });
    fireEvent.click(screen.getByRole("button", { name: "Download" }));
    expect(model.downloadSelectedModel).toHaveBeenCalledTimes(1);
    expect(screen.getByText("Required before dictating.")).toBeTruthy();
  });

  it.each([
    [false, "Ready"],
    [true, "Loaded: small.en"],
  ])("offers to delete a downloaded model (server running %s)", (running, text) => {
    const { model } = settingsView({
      backendStatus: { engineRunning: running, modelId: running ? "small.en" : null },
    });
    fireEvent.click(screen.getByRole("button", { name: "Delete download" }));
    expect(model.deleteSelectedModel).toHaveBeenCalledTimes(1);
    expect(screen.getByText(text)).toBeTruthy();
  });

  it("shows no action for a model the list lacks", () => {
    const { container } = settingsView({ modelList: [], selectedModel: undefined });
    expect(container.querySelector(".model-state")).toBeNull();
  });
});

describe("capture card", () => {
  it("chooses the microphone, null meaning the system default", async () => {
    const { model } = settingsView({ inputDevices: ["Built-in", "USB Mic"] });
    const select = screen.getByRole<HTMLSelectElement>("combobox", { name: "Microphone" });
    expect([...select.options].map((option) => option.text)).toEqual([
      "System default",
      "Built-in",
      "USB Mic",
    ]);
    expect(select.value).toBe("");
    await userEvent.selectOptions(select, "USB Mic");
    await userEvent.selectOptions(select, "System default");
    expect(vi.mocked(model.updateSettings).mock.calls).toEqual([
      [{ device: "USB Mic" }],
      [{ device: null }],
    ]);
  });

  it("disables the language while the model is English-only", () => {
    settingsView({ englishOnly: true, settings: { language: "de" } });
    const select = screen.getByRole<HTMLSelectElement>("combobox", { name: "Language" });
    expect(select.disabled).toBe(true);
    expect([...select.options].map((option) => [option.value, option.text])).toEqual([
      ["en", "English (model is English-only)"],
    ]);
  });

  it("offers every language for a multilingual model", async () => {
    const { model } = settingsView({ englishOnly: false, settings: { language: "de" } });
    const select = screen.getByRole<HTMLSelectElement>("combobox", { name: "Language" });
    expect(select.disabled).toBe(false);
    expect(select.value).toBe("de");
    expect(select.options).toHaveLength(12);
    await userEvent.selectOptions(select, "ja");
    expect(model.updateSettings).toHaveBeenCalledWith({ language: "ja" });
  });

  it("shows the hint of the chosen output and changes one key at a time", () => {
    const { model } = settingsView({ settings: { output: "type" } });
    expect(screen.getByText("Types it out key by key. Use if an app ignores paste.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Clipboard" }));
    fireEvent.click(screen.getByRole("checkbox", { name: /^Clean up transcripts/ }));
    fireEvent.click(screen.getByRole("checkbox", { name: /^Start listening on launch/ }));
    expect(vi.mocked(model.updateSettings).mock.calls).toEqual([
      [{ output: "clipboard" }],
      [{ cleanup: false }],
    ]);
    expect(model.changeAutostart).toHaveBeenCalledExactlyOnceWith(false);
  });

  it.each<[Mode, boolean]>([
    ["continuous", true],
    ["toggle", false],
    ["push_to_talk", false],
  ])("mode %s shows the sliders: %s", (mode, shown) => {
    settingsView({ settings: { mode, vadSensitivity: 0.35, silenceMs: 850 } });
    const vad = screen.queryByRole("slider", { name: "VAD sensitivity · 35%" });
    const pause = screen.queryByRole("slider", { name: "Pause to end a phrase · 850 ms" });
    expect([vad !== null, pause !== null]).toEqual([shown, shown]);
  });

  it("passes the slider values on as numbers", () => {
    const { model } = settingsView({ settings: { mode: "continuous" } });
    const vad = screen.getByRole<HTMLInputElement>("slider", { name: /^VAD sensitivity/ });
    expect([vad.min, vad.max, vad.step]).toEqual(["0", "1", "0.05"]);
    fireEvent.change(vad, { target: { value: "0.45" } });
    const pause = screen.getByRole<HTMLInputElement>("slider", { name: /^Pause to end/ });
    expect([pause.min, pause.max, pause.step]).toEqual(["300", "2000", "50"]);
    fireEvent.change(pause, { target: { value: "1200" } });
    expect(vi.mocked(model.updateSettings).mock.calls).toEqual([
      [{ vadSensitivity: 0.45 }],
      [{ silenceMs: 1200 }],
    ]);
  });
});

describe("general card", () => {
  const cueControls = () => [
    screen.queryByText("Cue sound"),
    screen.queryByRole("slider", { name: /^Sound volume/ }),
    screen.queryByRole("combobox", { name: "Cue output device" }),
    screen.queryByRole("button", { name: "Test" }),
  ];

  it("hides the cue controls while cues are off", () => {
    settingsView({ settings: { playCues: false } });
    expect(cueControls()).toEqual([null, null, null, null]);
  });

  it("shows and wires the cue controls while cues are on", async () => {
    const { model } = settingsView({ settings: { cueVolume: 0.55, cueDevice: "Headset" } });
    expect(cueControls().every((control) => control !== null)).toBe(true);
    expect(screen.getByRole("slider", { name: "Sound volume · 55%" })).toBeTruthy();
    const device = screen.getByRole<HTMLSelectElement>("combobox", { name: "Cue output device" });
    expect([...device.options].map((option) => option.value)).toEqual(["", "Speakers"]);
    expect(
      screen.getByText(
        'Where the chimes play. "System default" follows PulseAudio\'s default output — if that ' +
          "isn't the device you're listening on, the cue plays where you can't hear it. " +
          "Pick your headset/speakers here and hit Test.",
      ),
    ).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Test" }));
    expect(model.testCue).toHaveBeenCalledTimes(1);
    fireEvent.click(screen.getByRole("button", { name: "Click" }));
    await userEvent.selectOptions(device, "");
    expect(vi.mocked(model.updateSettings).mock.calls).toEqual([
      [{ cueSound: "click" }],
      [{ cueDevice: null }],
    ]);
  });

  it("shows the hint of the chosen ducking", () => {
    const { model } = settingsView({ settings: { ducking: "duck" } });
    expect(
      screen.getByText("Drops other apps to a low volume while you dictate, then restores it."),
    ).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Mute" }));
    expect(model.updateSettings).toHaveBeenCalledWith({ ducking: "mute" });
  });
});

describe("about and activity", () => {
  it("checks for updates, then offers the install", () => {
    const { model, rerender } = settingsView({ updateText: "Up to date (v0.2.9)" });
    fireEvent.click(screen.getByRole("button", { name: "Check for updates" }));
    expect(model.checkUpdates).toHaveBeenCalledTimes(1);
    expect(screen.getByText("Up to date (v0.2.9)")).toBeTruthy();

    rerender(<DashboardView model={{ ...model, updateAvailable: true }} />);
    expect(screen.queryByRole("button", { name: "Check for updates" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Install & restart" }));
    expect(model.installUpdate).toHaveBeenCalledTimes(1);
  });

  it("shows the activity lines in order only while there are some", () => {
    const { container, model, rerender } = settingsView({ activity: ["newest", "older"] });
    const lines = [...container.querySelectorAll(".activity li")].map((li) => li.textContent);
    expect(lines).toEqual(["newest", "older"]);
    fireEvent.click(screen.getByRole("button", { name: "Clear" }));
    expect(model.clearActivity).toHaveBeenCalledTimes(1);

    rerender(<DashboardView model={{ ...model, activity: [] }} />);
    expect(screen.queryByText("Activity")).toBeNull();
  });
});
