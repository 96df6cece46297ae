// The microphone level on the dashboard: a dozen events a second while listening, each of which
// renders the status bar's meter and nothing else, and is on the meter by the next frame.

import { act, cleanup, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Mock } from "vitest";
import { Dashboard } from "../../src/dashboard/Dashboard";
import { HomeView } from "../../src/dashboard/views/HomeView";
import { StatusBar } from "../../src/dashboard/views/StatusBar";
import { TitleBar } from "../../src/dashboard/views/TitleBar";
import { offStatus } from "../../src/ipc";
import { LevelBars } from "../../src/shared/LevelBars";
import type { LevelBarsProps } from "../../src/shared";
import { FakeBridge, installFakeBridge } from "../fakeBridge";

// Each of these components counts its renders and renders as it does.
const counting = vi.hoisted(() => <M extends object>(module: M, name: keyof M) => ({
  ...module,
  [name]: vi.fn(module[name] as (...args: never[]) => unknown),
}));
vi.mock("../../src/dashboard/views/HomeView", async (original) =>
  counting(await original<object>(), "HomeView" as never),
);
vi.mock("../../src/dashboard/views/StatusBar", async (original) =>
  counting(await original<object>(), "StatusBar" as never),
);
vi.mock("../../src/dashboard/views/TitleBar", async (original) =>
  counting(await original<object>(), "TitleBar" as never),
);
vi.mock("../../src/shared/LevelBars", async (original) =>
  counting(await original<object>(), "LevelBars" as never),
);

const renders = () => ({
  title: (TitleBar as Mock).mock.calls.length,
  status: (StatusBar as Mock).mock.calls.length,
  home: (HomeView as Mock).mock.calls.length,
  meter: (LevelBars as Mock).mock.calls.length,
});
const meterLevel = () => ((LevelBars as Mock).mock.lastCall![0] as LevelBarsProps).level;
const heights = (container: HTMLElement) =>
  [...container.querySelectorAll<HTMLElement>(".statusbar .vbar")].map((bar) =>
    Number(/scaleY\((.*)\)/.exec(bar.style.transform)![1]),
  );

let fake: FakeBridge;

beforeEach(() => {
  localStorage.clear();
  fake = installFakeBridge()
    .respond("get_app_version", { value: "0.2.9" })
    .respond("engine_binary_present", { value: true })
    .respond("set_config", { value: null })
    .respond("set_hotkey", { value: null })
    .respond("list_models", { value: [] })
    .respond("list_input_devices", { value: ["Mic"] })
    .respond("list_output_devices", { value: [] })
    // Listening is on, so the meter follows the level and the launch routine does nothing.
    .respond("status", { value: { ...offStatus, armed: true, engineRunning: true } });
  vi.useFakeTimers({ toFake: ["requestAnimationFrame", "cancelAnimationFrame", "performance"] });
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  delete window.__LIRRA__;
});

async function mount() {
  const view = render(<Dashboard />);
  await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
  expect(view.container.querySelectorAll(".statusbar .vbar")).toHaveLength(9);
  return view;
}

describe("the dashboard's level", () => {
  it("renders the meter alone for each level event", async () => {
    await mount();
    for (const level of [0.4, null, 0.9]) {
      const before = renders();
      act(() => fake.emit("lirra://level", level));
      expect(renders()).toEqual({ ...before, meter: before.meter + 1 });
      expect(meterLevel()).toBe(level);
    }
    // The same level again renders nothing.
    const before = renders();
    act(() => fake.emit("lirra://level", 0.9));
    expect(renders()).toEqual(before);
  });

  // A hidden dashboard gets no level events; when its window shows, the shell hands it the
  // newest one alone, and the meter shows that one at once.
  it("shows a lone level before the task that brought it ends, on the next frame", async () => {
    const { container } = await mount();
    for (let k = 0; k < 100; k++) vi.advanceTimersToNextFrame();
    expect(heights(container)).toEqual(Array(9).fill(0.08));

    const acting = globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean };
    acting.IS_REACT_ACT_ENVIRONMENT = false;
    try {
      fake.emit("lirra://level", 1);
      await Promise.resolve();
      expect(meterLevel()).toBe(1);
    } finally {
      acting.IS_REACT_ACT_ENVIRONMENT = true;
    }
    vi.advanceTimersToNextFrame();
    expect(Math.max(...heights(container))).toBeGreaterThan(0.15);
  });
});

describe("the dashboard while its window is hidden", () => {
  const setVisibility = (state: DocumentVisibilityState) => {
    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => state });
    act(() => {
      document.dispatchEvent(new Event("visibilitychange"));
    });
  };
  afterEach(() => {
    delete (document as { visibilityState?: unknown }).visibilityState;
  });

  it("renders nothing of what comes meanwhile, and all of it as the window shows", async () => {
    const { container } = await mount();
    setVisibility("hidden");
    const before = renders();
    act(() => fake.emit("lirra://transcript", "Hidden words."));
    act(() => fake.emit("lirra://status", { ...offStatus, armed: true, engineRunning: true }));
    expect(renders()).toEqual(before);
    expect(container.textContent).not.toContain("Hidden words.");

    setVisibility("visible");
    expect(renders().home).toBe(before.home + 1);
    expect(container.textContent).toContain("Hidden words.");
  });
});
