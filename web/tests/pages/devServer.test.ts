// The pages as a development build loads them: from Vite's development server, which sends the
// development policy with them, so that a page lives under that policy and its own at once.

import { mkdtemp, rm } from "node:fs/promises";
import type { AddressInfo } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import type { Browser } from "playwright-core";
import { createServer } from "vite";
import type { ViteDevServer } from "vite";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { developmentPolicy, pagePolicy } from "./policies";
import { launchBrowser, offStatus, openPage } from "./support";

let browser: Browser;
let server: ViteDevServer;
let cacheDir: string;
let base: string;

beforeAll(async () => {
  const web = fileURLToPath(new URL("../..", import.meta.url));
  // Its own port and dependency cache, so that it meets neither a running `npm run dev` nor
  // that one's cache.
  cacheDir = await mkdtemp(join(tmpdir(), "lirra-vite-"));
  server = await createServer({
    configFile: join(web, "vite.config.ts"),
    cacheDir,
    logLevel: "warn",
    server: { port: 0, strictPort: false },
  });
  await server.listen();
  const { port } = server.httpServer!.address() as AddressInfo;
  base = `http://localhost:${port}`;
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
  if (cacheDir) await rm(cacheDir, { recursive: true, force: true });
});

const answers = {
  get_app_version: { value: "0.2.9" },
  engine_binary_present: { value: false },
  set_config: { value: null },
  set_hotkey: { value: null },
  list_models: { value: [] },
  list_input_devices: { value: ["Mic"] },
  list_output_devices: { value: [] },
  status: { value: offStatus },
};

interface Refusal {
  directive: string;
  policy: string;
}

describe("the development server", () => {
  it.each(["/", "/index.html", "/overlay.html"])(
    "sends %s with the development policy",
    async (path) => {
      const response = await fetch(base + path);
      expect(response.status).toBe(200);
      expect(response.headers.get("content-security-policy")).toBe(developmentPolicy);
    },
  );

  it.each([
    ["/index.html", "#root > .app"],
    ["/overlay.html", "#root > .node"],
  ])("serves %s, which runs under both policies", async (path, mounted) => {
    const session = await openPage(browser, path, { answers, base });
    try {
      const { page } = session;
      await page.waitForSelector(mounted);
      // Vite's client, the modules and the style sheets all load under both.
      expect(await session.problems()).toEqual([]);
      const refusals = (provoke: "inline script" | "evaluation" | "object") =>
        page.evaluate(async (kind) => {
          const seen: Refusal[] = [];
          const note = (event: SecurityPolicyViolationEvent) =>
            seen.push({ directive: event.effectiveDirective, policy: event.originalPolicy });
          document.addEventListener("securitypolicyviolation", note);
          if (kind === "inline script") {
            const script = document.createElement("script");
            script.textContent = "window.inlineRan = true;";
            document.head.appendChild(script);
          } else if (kind === "evaluation") {
            // From a task of the page's own: code that the test's driver evaluates may use eval.
            setTimeout(() => {
              try {
                eval("window.evalRan = true");
              } catch {
                // refused: its report still comes
              }
            });
          } else {
            const object = document.createElement("object");
            object.data = "/index.html";
            document.body.appendChild(object);
          }
          await new Promise((resolve) => setTimeout(resolve, 500));
          document.removeEventListener("securitypolicyviolation", note);
          return seen;
        }, provoke);
      // Each refused by exactly the policy that forbids it: scripts by the page's own, which
      // allows objects from the page's origin; objects by the development policy, which allows
      // inline scripts and evaluation.
      expect(await refusals("inline script")).toEqual([
        { directive: "script-src-elem", policy: pagePolicy },
      ]);
      expect(await refusals("evaluation")).toEqual([
        { directive: "script-src", policy: pagePolicy },
      ]);
      expect(await refusals("object")).toEqual([
        { directive: "object-src", policy: developmentPolicy },
      ]);
      expect(
        await page.evaluate(() => ["inlineRan", "evalRan"].filter((name) => name in window)),
      ).toEqual([]);
    } finally {
      await session.close();
    }
  });
});
