import { act, cleanup, fireEvent, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { DownloadProgress, Status } from "../../src/ipc";
import { StatusPill } from "../../src/overlay/StatusPill";
import { overlayStatusView } from "../../src/overlay/statusView";
import type { PillView } from "../../src/overlay/statusView";
import { FakeBridge, installFakeBridge } from "../fakeBridge";

const off: Status = {
  armed: false,
  recording: false,
  busy: false,
  engineRunning: false,
  modelId: null,
};
const running = (flags: Partial<Status> = {}): Status => ({
  ...off,
  engineRunning: true,
  modelId: "base.en",
  ...flags,
});
const progress = (received: number, total: number, id = "small"): DownloadProgress => ({
  id,
  received,
  total,
});

describe("overlayStatusView", () => {
  const recording = running({ armed: true, recording: true });
  const table: [string, Status, DownloadProgress | null, boolean, PillView][] = [
    [
      "a half-way download, even while recording",
      recording,
      progress(5_242_880, 10_485_760),
      false,
      { text: "Downloading 50%", tone: "busy", bars: false },
    ],
    [
      "a download at half a per cent",
      off,
      progress(1, 200),
      true,
      { text: "Downloading 1%", tone: "busy", bars: false },
    ],
    ...(
      [
        [29, 200, "Downloading 15%"],
        [57, 200, "Downloading 29%"],
        [145, 1000, "Downloading 15%"],
      ] as const
    ).map(([received, total, text]): [string, Status, DownloadProgress, boolean, PillView] => [
      `a download at ${received} of ${total} bytes, a true half`,
      recording,
      progress(received, total),
      false,
      { text, tone: "busy", bars: false },
    ]),
    [
      "a download of unannounced length",
      recording,
      progress(4096, 0),
      true,
      { text: "Downloading…", tone: "busy", bars: false },
    ],
    ["a starting server", recording, null, true, { text: "Starting…", tone: "busy", bars: false }],
    [
      "a server starting from off",
      off,
      null,
      true,
      { text: "Starting…", tone: "busy", bars: false },
    ],
    [
      "a phrase being transcribed",
      running({ armed: true, recording: true, busy: true }),
      null,
      false,
      { text: "Transcribing", tone: "busy", bars: false },
    ],
    ["recording", recording, null, false, { text: "Recording", tone: "rec", bars: true }],
    [
      "listening",
      running({ armed: true }),
      null,
      false,
      { text: "Ready", tone: "live", bars: true },
    ],
    ["a running server", running(), null, false, { text: "Ready", tone: "idle", bars: true }],
    [
      "flags without a server",
      { ...off, armed: true, recording: true, busy: true, modelId: "base" },
      null,
      false,
      { text: "Off", tone: "off", bars: false },
    ],
    ["nothing", off, null, false, { text: "Off", tone: "off", bars: false }],
  ];

  it.each(table)("shows %s", (_, status, download, engineLoading, view) => {
    expect(overlayStatusView(status, download, engineLoading)).toEqual(view);
  });
});

describe("StatusPill", () => {
  let fake: FakeBridge;

  beforeEach(() => {
    fake = installFakeBridge();
    vi.useFakeTimers({
      toFake: [
        "setTimeout",
        "clearTimeout",
        "requestAnimationFrame",
        "cancelAnimationFrame",
        "performance",
      ],
    });
  });

  afterEach(() => {
    cleanup();
    vi.useRealTimers();
    delete window.__LIRRA__;
  });

  const settle = () => act(async () => {});
  const emit = (event: string, payload: unknown) => act(() => fake.emit(event, payload));

  async function mount() {
    const view = render(<StatusPill />);
    await settle();
    const pill = () => view.container.querySelector<HTMLElement>(".node")!;
    const shown = () => ({
      text: pill().querySelector(".node-text")!.textContent,
      classes: pill().className,
      bars: pill().querySelectorAll(".vbars.node-bars:not([hidden]) > .vbar").length,
    });
    return { ...view, pill, shown };
  }

  const events = [
    "lirra://status",
    "lirra://level",
    "lirra://model-progress",
    "lirra://model-ready",
    "lirra://engine-phase",
  ];

  it("reads Off until the status answers, asks for it once and subscribes in order", async () => {
    const { pill, shown } = await mount();
    expect(fake.commands()).toEqual(["status"]);
    expect(fake.calls[0].args).toEqual({});
    expect(fake.listens).toEqual(events);
    expect(shown()).toEqual({ text: "Off", classes: "node node-off node-intro", bars: 0 });
    expect(pill().getAttribute("data-drag-region")).toBe("");
    expect(pill().title).toBe("Double-click to open the dashboard · right-click for menu");
    const children = () =>
      [...pill().children].map((child) => [child.className, (child as HTMLElement).hidden]);
    expect(children()).toEqual([
      ["node-dot", false],
      ["node-text", false],
      ["vbars node-bars", true],
    ]);

    fake.pending("status").resolve(running({ armed: true, recording: true }));
    await settle();
    expect(shown()).toEqual({ text: "Recording", classes: "node node-rec node-intro", bars: 5 });
    expect(children()).toEqual([
      ["node-dot", false],
      ["node-text", false],
      ["vbars node-bars", false],
    ]);
    expect(fake.commands()).toEqual(["status"]);
  });

  it("stays Off when the status cannot be read", async () => {
    fake.respond("status", { error: "not ready" });
    const { shown } = await mount();
    expect(shown().text).toBe("Off");
  });

  it("follows the status, download and engine-phase events", async () => {
    fake.respond("status", { value: off });
    const { shown } = await mount();
    const steps: [string, unknown, string, string, number][] = [
      ["lirra://status", running({ armed: true }), "Ready", "live", 5],
      ["lirra://model-progress", progress(5_242_880, 10_485_760), "Downloading 50%", "busy", 0],
      ["lirra://model-progress", progress(1, 200, "base"), "Downloading 1%", "busy", 0],
      ["lirra://status", running({ armed: true, recording: true }), "Downloading 1%", "busy", 0],
      // the ready event of another model still ends the display
      ["lirra://model-ready", { id: "tiny.en", ok: false, message: "x" }, "Recording", "rec", 5],
      ["lirra://model-progress", progress(0, 0, "base"), "Downloading…", "busy", 0],
      ["lirra://model-ready", { id: "base", ok: true, message: "" }, "Recording", "rec", 5],
      ["lirra://engine-phase", { modelId: "small", phase: "loading" }, "Starting…", "busy", 0],
      ["lirra://engine-phase", { modelId: "small", phase: "ready" }, "Recording", "rec", 5],
      ["lirra://engine-phase", { modelId: "small", phase: "loading" }, "Starting…", "busy", 0],
      ["lirra://engine-phase", { modelId: "small", phase: "error" }, "Recording", "rec", 5],
      ["lirra://status", running({ armed: true, busy: true }), "Transcribing", "busy", 0],
      ["lirra://status", running(), "Ready", "idle", 5],
      ["lirra://status", { ...off, armed: true }, "Off", "off", 0],
    ];
    for (const [event, payload, text, tone, bars] of steps) {
      emit(event, payload);
      expect({ after: [event, payload], ...shown() }).toEqual({
        after: [event, payload],
        text,
        classes: `node node-${tone} node-intro`,
        bars,
      });
    }
  });

  it("keeps the same bars through phrases, hidden while they have nothing to show", async () => {
    fake.respond("status", { value: running({ armed: true }) });
    const { pill } = await mount();
    const bars = [...pill().querySelectorAll(".vbar")];
    expect(bars).toHaveLength(5);
    for (const status of [
      running({ armed: true, recording: true }),
      running({ armed: true, busy: true }),
      { ...off, armed: true },
      running({ armed: true }),
    ]) {
      emit("lirra://status", status);
      const now = [...pill().querySelectorAll(".vbar")];
      expect(now.length === bars.length && now.every((bar, i) => bar === bars[i])).toBe(true);
    }
  });

  const heights = (container: HTMLElement) =>
    [...container.querySelectorAll<HTMLElement>(".vbar")].map((bar) =>
      Number(/scaleY\((.*)\)/.exec(bar.style.transform)![1]),
    );

  it.each([
    ["while recording at full level", running({ recording: true }), 1, [0.3, 1]],
    ["while recording with no level", running({ recording: true }), null, [0.08, 0.08]],
    ["while listening", running({ armed: true }), 1, [0.05, 0.05]],
    ["while the server idles", running(), 1, [0.05, 0.05]],
  ] as const)("moves the bars %s", async (_, status, level, [low, high]) => {
    fake.respond("status", { value: status });
    const { container } = await mount();
    emit("lirra://level", level);
    for (let k = 0; k < 60; k++) vi.advanceTimersToNextFrame();
    const now = heights(container);
    expect(now).toHaveLength(5);
    expect(Math.min(...now)).toBeGreaterThanOrEqual(low);
    expect(Math.max(...now)).toBeLessThanOrEqual(high);
    if (level === 1 && status.recording) expect(now[2]).toBeGreaterThanOrEqual(0.6);
  });

  it("ends the intro glow after 2,800 ms", async () => {
    const { pill } = await mount();
    act(() => vi.advanceTimersByTime(2799));
    expect(pill().classList.contains("node-intro")).toBe(true);
    act(() => vi.advanceTimersByTime(1));
    expect(pill().className).toBe("node node-off");
  });

  it.each([
    ["answers", { value: null }],
    ["fails", { error: "no dashboard" }],
  ])("opens the dashboard on a double-click; when that %s, nothing changes", async (_, answer) => {
    fake.respond("show_dashboard", answer);
    const { container, pill } = await mount();
    const before = container.innerHTML;
    fireEvent.doubleClick(pill());
    await settle();
    expect(fake.commands()).toEqual(["status", "show_dashboard"]);
    expect(fake.of("show_dashboard")[0].args).toEqual({});
    expect(container.innerHTML).toBe(before);
  });

  it.each([
    ["answers", { value: null }],
    ["fails", { error: "no menu" }],
  ])("opens the pill's menu on a right-click; when that %s, nothing changes", async (_, answer) => {
    fake.respond("show_overlay_menu", answer);
    const { container, pill } = await mount();
    const before = container.innerHTML;
    const notPrevented = fireEvent.contextMenu(pill());
    await settle();
    expect(notPrevented).toBe(false);
    expect(fake.commands()).toEqual(["status", "show_overlay_menu"]);
    expect(fake.of("show_overlay_menu")[0].args).toEqual({});
    expect(container.innerHTML).toBe(before);
  });

  it("stops every subscription, the intro timer and the bars when it goes away", async () => {
    fake.respond("status", { value: running({ recording: true }) });
    const { unmount } = await mount();
    expect(vi.getTimerCount()).toBe(2);
    unmount();
    await settle();
    expect(fake.unlistened).toBe(5);
    expect(events.map((event) => fake.listening(event))).toEqual([0, 0, 0, 0, 0]);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("stops the other subscriptions when one was refused", async () => {
    fake.failListen("lirra://level", "refused");
    const { unmount, shown } = await mount();
    emit("lirra://status", running());
    expect(shown().text).toBe("Ready");
    unmount();
    await settle();
    expect(fake.unlistened).toBe(4);
  });
});
