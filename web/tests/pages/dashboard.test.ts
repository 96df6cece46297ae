// The dashboard page in Chromium with the stand-in bridge: it loads under the policy, lays out
// in the window's sizes without scrolling as a whole, and real pointer and key input reaches the
// back end's commands.

import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser } from "playwright-core";
import type { ModelListing } from "../../src/ipc";
import {
  box,
  computed,
  dashboardSize,
  launchBrowser,
  offStatus,
  openPage,
  runningStatus,
  screenshot,
} from "./support";
import type { Answers, PageSession } from "./support";

let browser: Browser;

beforeAll(async () => {
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
});

const models: ModelListing[] = [
  {
    id: "tiny.en",
    label: "Tiny (English)",
    description: "Fastest, least accurate.",
    sizeMb: 75,
    multilingual: false,
    downloaded: false,
  },
  {
    id: "small.en",
    label: "Small (English)",
    description: "A good balance of speed and accuracy.",
    sizeMb: 466,
    multilingual: false,
    downloaded: true,
  },
  {
    id: "small",
    label: "Small (multilingual)",
    description: "Many languages.",
    sizeMb: 466,
    multilingual: true,
    downloaded: false,
  },
];

const mountAnswers: Answers = {
  get_app_version: { value: "0.2.9" },
  engine_binary_present: { value: true },
  set_config: { value: null },
  set_hotkey: { value: null },
  list_models: { value: models },
  list_input_devices: { value: ["Built-in Microphone"] },
  list_output_devices: { value: ["Built-in Speakers"] },
  status: { value: offStatus },
  ptt_set: { value: null },
};

// A dashboard whose launch routine finds listening already on, so it starts and shows nothing.
async function listeningDashboard(viewport = dashboardSize): Promise<PageSession> {
  const session = await openPage(browser, "/index.html", {
    answers: {
      ...mountAnswers,
      status: { value: runningStatus({ armed: true, modelId: "small.en" }) },
    },
    viewport,
  });
  await session.page.waitForSelector(".statusbar .pill-text");
  await expect.poll(() => session.page.textContent(".statusbar .pill-text")).toBe("Ready");
  return session;
}

async function withSession(
  open: () => Promise<PageSession>,
  body: (s: PageSession) => Promise<void>,
) {
  const session = await open();
  try {
    await body(session);
  } finally {
    await session.close();
  }
}

describe("the dashboard page", () => {
  it("mounts into #root under the policy and makes its mount calls", async () => {
    await withSession(
      () => openPage(browser, "/index.html", { answers: mountAnswers, viewport: dashboardSize }),
      async (session) => {
        await session.page.waitForSelector("#root > .app");
        await expect
          .poll(session.commands)
          .toEqual(
            expect.arrayContaining(Object.keys(mountAnswers).filter((c) => c !== "ptt_set")),
          );
        expect(await session.problems()).toEqual([]);
      },
    );
  });

  it("fills the window without scrolling as a whole, at its size and its minimum", async () => {
    for (const viewport of [dashboardSize, { width: 440, height: 420 }]) {
      await withSession(
        () => listeningDashboard(viewport),
        async (session) => {
          const { page } = session;
          const fits = () =>
            page.evaluate(
              () =>
                document.documentElement.scrollWidth <= innerWidth &&
                document.documentElement.scrollHeight <= innerHeight,
            );
          expect(await fits(), `home ${JSON.stringify(viewport)}`).toBe(true);
          await page.click('button[aria-label="Settings"]');
          expect(await fits(), `settings ${JSON.stringify(viewport)}`).toBe(true);
          const title = await box(page, ".titlebar");
          expect([title.y, title.height, title.width]).toEqual([0, 30, viewport.width]);
          const close = await box(page, ".win-btn-close");
          expect(close.x + close.width).toBe(viewport.width);
          expect(close.width).toBe(42);
          // The settings view is longer than the window: its content area scrolls.
          const content = await page.evaluate(() => {
            const element = document.querySelector(".content")!;
            return {
              overflow: getComputedStyle(element).overflowY,
              tall: element.scrollHeight > element.clientHeight,
            };
          });
          expect(content).toEqual({ overflow: "auto", tall: true });
          expect(await session.problems()).toEqual([]);
        },
      );
    }
  });

  it("paints the window's background colour and marks the title bar as a drag region", async () => {
    await withSession(listeningDashboard, async (session) => {
      const { page } = session;
      expect(await computed(page, "body", ["background-color"])).toEqual({
        "background-color": "rgb(11, 14, 20)",
      });
      expect(await page.$$eval("[data-drag-region]", (all) => all.map((e) => e.className))).toEqual(
        expect.arrayContaining([expect.stringContaining("titlebar")]),
      );
      expect(await page.$$eval("[data-drag-region]", (all) => all.length)).toBe(2);
    });
  });

  it("sends what the pointer and the keyboard choose", async () => {
    await withSession(listeningDashboard, async (session) => {
      const { page } = session;
      await page.getByRole("button", { name: "Continuous" }).click();
      await page.click('button[aria-label="Settings"]');
      await page.getByRole("button", { name: "Type", exact: true }).click();
      const pushed = (await session.calls())
        .filter((call) => call.command === "set_config")
        .map((call) => call.args.config as Record<string, unknown>);
      expect(pushed.at(-2)).toMatchObject({ mode: "continuous", output: "paste" });
      expect(pushed.at(-1)).toMatchObject({ mode: "continuous", output: "type" });

      // Capture a hotkey with real key presses: a lone Control waits, Control+K is taken.
      const hotkey = page.locator("button.hotkey");
      await hotkey.click();
      await expect.poll(() => hotkey.getAttribute("class")).toContain("is-recording");
      await page.keyboard.down("Control");
      expect(await hotkey.getAttribute("class")).toContain("is-recording");
      await page.keyboard.press("k");
      await page.keyboard.up("Control");
      await expect.poll(() => hotkey.textContent()).toBe("CtrlK");
      const hotkeys = (await session.calls()).filter((call) => call.command === "set_hotkey");
      expect(hotkeys.at(-1)!.args).toEqual({ accelerator: "CommandOrControl+K" });
      expect(await session.problems()).toEqual([]);
    });
  });

  it("holds push-to-talk while the mic button is pressed", async () => {
    await withSession(listeningDashboard, async (session) => {
      const { page } = session;
      await page.getByRole("button", { name: "Push-to-talk" }).click();
      const mic = await box(page, "button.mic");
      await page.mouse.move(mic.x + mic.width / 2, mic.y + mic.height / 2);
      await page.mouse.down();
      await page.mouse.up();
      const ptt = (await session.calls()).filter((call) => call.command === "ptt_set");
      expect(ptt.map((call) => call.args)).toEqual([{ active: true }, { active: false }]);
    });
  });

  it("keeps screenshots of the home and settings views", async () => {
    await withSession(listeningDashboard, async (session) => {
      const { page } = session;
      await session.fire("lirra://transcript", "Meet me at the station at nine.");
      await session.fire("lirra://transcript", "Thanks, see you there — and bring the tickets.");
      await session.fire("lirra://level", 0.4);
      await session.fire("lirra://log", "Ready — small.en loaded, listening.");
      await page.waitForSelector(".transcript-latest");
      await screenshot(page, "dashboard-home");
      await page.click('button[aria-label="Settings"]');
      await page.waitForSelector(".content .card");
      await screenshot(page, "dashboard-settings");
      expect(await session.problems()).toEqual([]);
    });
  });
});
