// What the page tests share: the browser, a page opened with the stand-in bridge, and the ways to
// steer it, sample its frames and keep screenshots.

import { mkdir, readFile } from "node:fs/promises";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import type { Browser, Page } from "playwright-core";
import { inject } from "vitest";
import { offStatus } from "../../src/ipc";
import type { Status } from "../../src/ipc";

export const chromiumArgs = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

export function launchBrowser(): Promise<Browser> {
  return chromium.launch({ executablePath: "/usr/bin/chromium", args: chromiumArgs });
}

export const pagesDir = () => inject("pagesDir");
export const pagesUrl = () => inject("pagesUrl");

const here = dirname(fileURLToPath(import.meta.url));

// Where screenshots go; the folder is kept out of version control.
export const resultsDir = join(here, "../../test-results");

// The window sizes the shell creates.
export const dashboardSize = { width: 500, height: 472 };
export const pillSize = { width: 164, height: 52 };
// Headless Chromium gives a page smaller than about 14,000 square pixels one display frame a
// second. Tests that watch the frames of the pill use a taller viewport: the pill is laid out
// the same, only further down.
export const pillFramesSize = { width: 164, height: 120 };

export type Answer = { value: unknown } | { error: string };
export type Answers = Record<string, Answer>;

export interface Call {
  command: string;
  args: Record<string, unknown>;
}

export interface PageSession {
  page: Page;
  // Console errors, uncaught errors, failed loads, then the policy violations the page saw.
  problems(): Promise<string[]>;
  calls(): Promise<Call[]>;
  commands(): Promise<string[]>;
  windowOperations(): Promise<string[]>;
  // Replaces or adds answers for later calls.
  answer(answers: Answers): Promise<void>;
  fire(event: string, payload: unknown): Promise<void>;
  listening(event: string): Promise<number>;
  close(): Promise<void>;
}

interface TestSide {
  answers: Answers;
  calls: Call[];
  window: string[];
  problems: string[];
  emit(event: string, payload: unknown): void;
  listening(event: string): number;
}

declare global {
  interface Window {
    __lirraTest: TestSide;
  }
}

let bridgeSource: Promise<string> | undefined;

export async function openPage(
  browser: Browser,
  path: string,
  options: {
    answers?: Answers;
    viewport?: { width: number; height: number };
    // Another server of the pages than the built ones'.
    base?: string;
  } = {},
): Promise<PageSession> {
  bridgeSource ??= readFile(join(here, "pageBridge.js"), "utf8");
  const context = await browser.newContext({ viewport: options.viewport ?? dashboardSize });
  const page = await context.newPage();
  const outside: string[] = [];
  page.on("console", (message) => {
    // Chromium asks every page for an icon; the shell has none and never answers one.
    if (message.location().url.endsWith("/favicon.ico")) return;
    if (message.type() === "error") outside.push(`console: ${message.text()}`);
  });
  page.on("pageerror", (error) => outside.push(`page error: ${error.message}`));
  page.on("requestfailed", (request) => outside.push(`failed: ${request.url()}`));
  page.on("response", (response) => {
    if (response.status() >= 400 && !response.url().endsWith("/favicon.ico")) {
      outside.push(`${response.status()}: ${response.url()}`);
    }
  });
  await page.addInitScript({
    content: `${await bridgeSource}\ninstallPageBridge(${JSON.stringify(options.answers ?? {})});`,
  });
  await page.goto((options.base ?? pagesUrl()) + path);

  return {
    page,
    problems: async () => [...outside, ...(await page.evaluate(() => window.__lirraTest.problems))],
    calls: () => page.evaluate(() => window.__lirraTest.calls),
    commands: () => page.evaluate(() => window.__lirraTest.calls.map((call) => call.command)),
    windowOperations: () => page.evaluate(() => window.__lirraTest.window),
    answer: (answers) =>
      page.evaluate((more) => void Object.assign(window.__lirraTest.answers, more), answers),
    fire: (event, payload) =>
      page.evaluate(([e, p]) => window.__lirraTest.emit(e as string, p), [event, payload]),
    listening: (event) => page.evaluate((e) => window.__lirraTest.listening(e), event),
    close: () => context.close(),
  };
}

// The inline transforms of the elements `selector` matches, once per display frame for `count`
// frames.
export function sampleTransforms(page: Page, selector: string, count: number) {
  return page.evaluate(
    async ([sel, n]) => {
      const frames: string[][] = [];
      for (let k = 0; k < n; k++) {
        await new Promise((resolve) => requestAnimationFrame(resolve));
        const elements = [...document.querySelectorAll<HTMLElement>(sel as string)];
        frames.push(elements.map((element) => element.style.transform));
      }
      return frames;
    },
    [selector, count] as const,
  );
}

// Waits `count` display frames of the page.
export function frames(page: Page, count: number): Promise<void> {
  return page.evaluate(async (n) => {
    for (let k = 0; k < n; k++) await new Promise((resolve) => requestAnimationFrame(resolve));
  }, count);
}

// Computed style values of the first element `selector` matches.
export function computed(page: Page, selector: string, properties: readonly string[]) {
  return page.evaluate(
    ([sel, names]) => {
      const element = document.querySelector(sel as string);
      if (!element) throw new Error(`nothing matches ${sel}`);
      const style = getComputedStyle(element);
      return Object.fromEntries(
        (names as string[]).map((name) => [name, style.getPropertyValue(name)]),
      );
    },
    [selector, properties] as const,
  );
}

export function box(page: Page, selector: string) {
  return page.evaluate((sel) => {
    const element = document.querySelector(sel);
    if (!element) throw new Error(`nothing matches ${sel}`);
    const { x, y, width, height } = element.getBoundingClientRect();
    return { x, y, width, height };
  }, selector);
}

// Removes the effect of the running CSS animations named `name`, as if they had never run.
export function cancelAnimations(page: Page, name: string): Promise<void> {
  return page.evaluate((wanted) => {
    for (const animation of document.getAnimations()) {
      if ((animation as CSSAnimation).animationName === wanted) animation.cancel();
    }
  }, name);
}

// Writes a PNG of the page to test-results/<name>.png and returns its path.
export async function screenshot(
  page: Page,
  name: string,
  options: { omitBackground?: boolean } = {},
): Promise<string> {
  await mkdir(resultsDir, { recursive: true });
  const path = join(resultsDir, `${name}.png`);
  await page.screenshot({ path, animations: "disabled", caret: "hide", ...options });
  return path;
}

// Width and height from a PNG's header, and whether it has an alpha channel.
export async function pngHeader(path: string) {
  const data = await readFile(path);
  const signature = "89504e470d0a1a0a";
  if (data.subarray(0, 8).toString("hex") !== signature) throw new Error(`${path} is no PNG`);
  return {
    width: data.readUInt32BE(16),
    height: data.readUInt32BE(20),
    alpha: data[25] === 6 || data[25] === 4,
  };
}

export { offStatus };

export const runningStatus = (flags: Partial<Status> = {}): Status => ({
  ...offStatus,
  engineRunning: true,
  modelId: "base.en",
  ...flags,
});
