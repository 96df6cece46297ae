// The built status-pill page in Chromium, in a window-sized viewport, under both policies.

import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import type { Browser } from "playwright-core";
import {
  box,
  cancelAnimations,
  computed,
  frames,
  launchBrowser,
  offStatus,
  openPage,
  pillFramesSize,
  pillSize,
  pngHeader,
  runningStatus,
  sampleTransforms,
  screenshot,
} from "./support";
import type { Answers, PageSession } from "./support";
import type { Status } from "../../src/ipc";

let browser: Browser;
let session: PageSession | undefined;

beforeAll(async () => {
  browser = await launchBrowser();
});

afterEach(async () => {
  await session?.close();
  session = undefined;
});

afterAll(async () => {
  await browser?.close();
});

async function openPill(answers: Answers = {}, viewport = pillSize): Promise<PageSession> {
  session = await openPage(browser, "/overlay.html", { answers, viewport });
  await session.page.waitForSelector(".node");
  return session;
}

const pill = (s: PageSession) =>
  s.page.evaluate(() => {
    const node = document.querySelector(".node")!;
    return {
      text: node.querySelector(".node-text")!.textContent,
      tone: [...node.classList].find((name) => /^node-(?!intro)/.test(name)),
      // the bars drawn: those kept hidden between phrases are not
      bars: [...node.querySelectorAll(".vbars.node-bars > .vbar")].filter(
        (bar) => getComputedStyle(bar).visibility === "visible",
      ).length,
    };
  });

const tones: [string, Status][] = [
  ["off", offStatus],
  ["idle", runningStatus()],
  ["live", runningStatus({ armed: true })],
  ["busy", runningStatus({ armed: true, busy: true })],
  ["rec", runningStatus({ armed: true, recording: true })],
];

const toneColours: Record<string, string> = {
  off: "rgb(107, 118, 137)",
  idle: "rgb(154, 166, 184)",
  live: "rgb(70, 214, 164)",
  busy: "rgb(245, 185, 74)",
  rec: "rgb(255, 90, 110)",
};

describe("the status pill page", () => {
  it("reads Off, then follows the status and download events, with no error", async () => {
    const s = await openPill();
    expect(await pill(s)).toEqual({ text: "Off", tone: "node-off", bars: 0 });
    expect(await s.calls()).toEqual([{ command: "status", args: {} }]);
    for (const event of ["status", "level", "model-progress", "model-ready", "engine-phase"]) {
      expect(await s.listening(`lirra://${event}`)).toBe(1);
    }

    const steps: [string, unknown, { text: string; tone: string; bars: number }][] = [
      ["status", runningStatus({ armed: true }), { text: "Ready", tone: "node-live", bars: 5 }],
      [
        "model-progress",
        { id: "small", received: 5_242_880, total: 10_485_760 },
        { text: "Downloading 50%", tone: "node-busy", bars: 0 },
      ],
      [
        "model-progress",
        { id: "small", received: 29, total: 200 },
        { text: "Downloading 15%", tone: "node-busy", bars: 0 },
      ],
      [
        "model-ready",
        { id: "small", ok: true, message: "" },
        { text: "Ready", tone: "node-live", bars: 5 },
      ],
      [
        "status",
        runningStatus({ armed: true, recording: true }),
        { text: "Recording", tone: "node-rec", bars: 5 },
      ],
      [
        "engine-phase",
        { modelId: "small", phase: "loading" },
        { text: "Starting…", tone: "node-busy", bars: 0 },
      ],
    ];
    for (const [event, payload, shown] of steps) {
      await s.fire(`lirra://${event}`, payload);
      await expect.poll(() => pill(s)).toEqual(shown);
    }
    expect(await s.commands()).toEqual(["status"]);
    expect(await s.problems()).toEqual([]);
  });

  it("lays out a state without bars as if they were not there", async () => {
    const s = await openPill({ status: { value: runningStatus({ armed: true, busy: true }) } });
    await expect.poll(() => pill(s)).toMatchObject({ text: "Transcribing", bars: 0 });
    const boxes = await s.page.evaluate(() => {
      const box = (selector: string) => {
        const { x, y, width, height } = document.querySelector(selector)!.getBoundingClientRect();
        return { x, y, width, height };
      };
      const kept = [box(".node-dot"), box(".node-text")];
      document.querySelector(".node-bars")!.remove();
      return { kept, without: [box(".node-dot"), box(".node-text")] };
    });
    expect(boxes.kept).toEqual(boxes.without);
  });

  it("lives under both policies: no inline script, no foreign base", async () => {
    const s = await openPill({ status: { value: offStatus } });
    const ran = await s.page.evaluate(() => {
      const script = document.createElement("script");
      script.textContent = "window.inlineRan = true;";
      document.head.append(script);
      // only the policy the shell sends names base-uri
      const base = document.createElement("base");
      base.href = "https://elsewhere.invalid/";
      document.head.append(base);
      return (window as { inlineRan?: boolean }).inlineRan === true;
    });
    expect(ran).toBe(false);
    const problems = await s.problems();
    expect(problems).toContainEqual(expect.stringMatching(/violation: script-src/));
    expect(problems).toContainEqual(expect.stringMatching(/violation: base-uri/));
  });

  it("takes every press on the pill itself", async () => {
    const s = await openPill({
      status: { value: runningStatus({ armed: true }) },
      show_dashboard: { value: null },
      show_overlay_menu: { error: "no menu" },
    });
    await expect.poll(() => pill(s)).toMatchObject({ bars: 5 });
    const pressed = await s.page.evaluate(() => {
      const node = document.querySelector(".node")!;
      return [".node-dot", ".node-text", ".node-bars"].map((selector) => {
        const { x, y, width, height } = document.querySelector(selector)!.getBoundingClientRect();
        return document.elementFromPoint(x + width / 2, y + height / 2) === node;
      });
    });
    expect(pressed).toEqual([true, true, true]);

    const text = await s.page.locator(".node-text").boundingBox();
    const at = { x: text!.x + text!.width / 2, y: text!.y + text!.height / 2 };
    await s.page.evaluate(() => {
      document.addEventListener("contextmenu", (event) => {
        (window as { menuPrevented?: boolean }).menuPrevented = event.defaultPrevented;
      });
    });
    await s.page.mouse.dblclick(at.x, at.y);
    await s.page.mouse.click(at.x, at.y, { button: "right" });
    await expect.poll(s.commands).toEqual(["status", "show_dashboard", "show_overlay_menu"]);
    expect(await s.page.evaluate(() => (window as { menuPrevented?: boolean }).menuPrevented)).toBe(
      true,
    );
    expect(await pill(s)).toEqual({ text: "Ready", tone: "node-live", bars: 5 });
    expect(await s.problems()).toEqual([]);
  });

  it("lays the pill out as its style sheet says", async () => {
    const s = await openPill({ status: { value: runningStatus({ armed: true }) } });
    await expect.poll(() => pill(s)).toMatchObject({ tone: "node-live" });
    await cancelAnimations(s.page, "node-intro");

    const transparent = { "background-color": "rgba(0, 0, 0, 0)", width: "164px", height: "52px" };
    const sheet: [string, Record<string, string>][] = [
      ["html", transparent],
      [
        "body",
        {
          ...transparent,
          "font-family": '-apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, sans-serif',
          "user-select": "none",
          cursor: "default",
          overflow: "hidden",
          margin: "0px",
        },
      ],
      [
        "#root",
        {
          ...transparent,
          display: "flex",
          "align-items": "center",
          "justify-content": "center",
          padding: "0px 12px",
        },
      ],
      [
        ".node",
        {
          display: "flex",
          "align-items": "center",
          gap: "7px",
          height: "32px",
          width: "140px",
          padding: "0px 13px",
          "box-sizing": "border-box",
          "border-radius": "999px",
          "background-color": "rgba(18, 23, 34, 0.96)",
          border: "1px solid rgba(255, 255, 255, 0.1)",
          "box-shadow":
            "rgba(0, 0, 0, 0.55) 0px 6px 16px 0px, rgba(0, 0, 0, 0.4) 0px 1px 3px 0px, " +
            "rgba(255, 255, 255, 0.07) 0px 1px 0px 0px inset",
          cursor: "grab",
          transform: "none",
        },
      ],
      [
        ".node-dot",
        {
          width: "8px",
          height: "8px",
          "border-radius": "50%",
          "background-color": toneColours.live,
          "flex-shrink": "0",
          "pointer-events": "none",
        },
      ],
      [
        ".node-text",
        {
          "font-size": "11.5px",
          "font-weight": "600",
          "letter-spacing": "0.2px",
          "white-space": "nowrap",
          overflow: "hidden",
          "text-overflow": "ellipsis",
          "pointer-events": "none",
        },
      ],
      [
        ".node-bars",
        {
          display: "flex",
          "align-items": "center",
          "justify-content": "center",
          gap: "2px",
          height: "14px",
          "flex-grow": "1",
          "min-width": "30px",
          "pointer-events": "none",
        },
      ],
      [
        ".vbar",
        {
          width: "3px",
          height: "14px",
          "border-radius": "2px",
          "background-color": toneColours.live,
          "transform-origin": "1.5px 7px",
        },
      ],
    ];
    for (const [selector, expected] of sheet) {
      const actual = await computed(s.page, selector, Object.keys(expected));
      expect({ selector, ...actual }).toEqual({ selector, ...expected });
    }

    expect(await box(s.page, ".node")).toEqual({ x: 12, y: 10, width: 140, height: 32 });
    const dot = await box(s.page, ".node-dot");
    expect(dot).toMatchObject({ x: 26, width: 8, height: 8 });
    expect(dot.y + dot.height / 2).toBe(26);
  });

  it.each(tones)("colours the %s tone", async (tone, status) => {
    const s = await openPill({ status: { value: status } });
    await expect.poll(() => pill(s)).toMatchObject({ tone: `node-${tone}` });
    await cancelAnimations(s.page, "node-intro");
    const colour = toneColours[tone];
    const rec = tone === "rec";
    expect(await computed(s.page, ".node", ["color", "border-top-color"])).toEqual({
      color: colour,
      "border-top-color": rec ? "rgba(255, 90, 110, 0.4)" : "rgba(255, 255, 255, 0.1)",
    });
    expect(
      await computed(s.page, ".node-dot", [
        "background-color",
        "animation-name",
        "animation-duration",
        "animation-timing-function",
        "animation-iteration-count",
      ]),
    ).toEqual({
      "background-color": colour,
      "animation-name": rec ? "node-pulse" : "none",
      "animation-duration": rec ? "1s" : "0s",
      "animation-timing-function": rec ? "ease-in-out" : "ease",
      "animation-iteration-count": rec ? "infinite" : "1",
    });
  });

  it("glows three times on arrival", async () => {
    const s = await openPill();
    expect(
      await computed(s.page, ".node", [
        "animation-name",
        "animation-duration",
        "animation-timing-function",
        "animation-iteration-count",
        "animation-fill-mode",
      ]),
    ).toEqual({
      "animation-name": "node-intro",
      "animation-duration": "0.85s",
      "animation-timing-function": "ease-in-out",
      "animation-iteration-count": "3",
      "animation-fill-mode": "both",
    });
  });

  it("moves the bars with the level while recording and rests them otherwise", async () => {
    const status = { value: runningStatus({ recording: true }) };
    const s = await openPill({ status }, pillFramesSize);
    await expect.poll(() => pill(s)).toMatchObject({ tone: "node-rec" });
    await s.fire("lirra://level", 0.8);
    await frames(s.page, 10);
    const recording = await sampleTransforms(s.page, ".vbar", 30);
    expect(new Set(recording.map((bars) => bars[2])).size).toBeGreaterThan(5);
    const scales = recording.flat().map((scale) => Number(/^scaleY\((.+)\)$/.exec(scale)?.[1]));
    expect(Math.min(...scales)).toBeGreaterThan(0.08);

    await s.fire("lirra://status", runningStatus({ armed: true }));
    await expect.poll(() => pill(s)).toMatchObject({ tone: "node-live", bars: 5 });
    await frames(s.page, 40);
    const resting = await sampleTransforms(s.page, ".vbar", 5);
    // the browser writes back scaleY(0.050) without its trailing zero
    expect(resting).toEqual(Array(5).fill(Array(5).fill("scaleY(0.05)")));
    expect(await s.problems()).toEqual([]);
  });

  it("is pictured in each tone", async () => {
    const s = await openPill({ status: { value: offStatus } });
    await s.fire("lirra://level", 0.5);
    // the glow's last frame would hide the recording border
    await s.page.waitForSelector(".node:not(.node-intro)", { timeout: 5000 });
    for (const [tone, status] of tones) {
      await s.fire("lirra://status", status);
      await expect.poll(() => pill(s)).toMatchObject({ tone: `node-${tone}` });
      if (tone === "rec") {
        const middle = () => s.page.$eval(".vbar:nth-child(3)", (bar) => bar.style.transform);
        await expect.poll(middle, { timeout: 10_000 }).toMatch(/^scaleY\(0\.[3-9]/);
      }
      const path = await screenshot(s.page, `pill-${tone}`, { omitBackground: true });
      expect(await pngHeader(path)).toEqual({ ...pillSize, alpha: true });
    }
    expect(await s.problems()).toEqual([]);
  });
});
