// @vitest-environment jsdom
// The built output is what the shell embeds: seven files, named by content hash, and two pages
// that name them.

import { readdir, readFile } from "node:fs/promises";
import { join, relative } from "node:path";
import { describe, expect, it } from "vitest";
import { pagePolicy } from "./policies";
import { pagesDir } from "./support";

const hash = "[A-Za-z0-9_-]{8}";

async function files(dir: string): Promise<string[]> {
  const entries = await readdir(dir, { withFileTypes: true, recursive: true });
  return entries
    .filter((entry) => entry.isFile())
    .map((entry) => relative(pagesDir(), join(entry.parentPath, entry.name)))
    .sort();
}

const read = (name: string) => readFile(join(pagesDir(), name), "utf8");
const parse = async (name: string) =>
  new DOMParser().parseFromString(await read(name), "text/html");

describe("the built pages", () => {
  it("are exactly the seven files of the page table", async () => {
    const built = await files(pagesDir());
    const patterns = [
      "assets/ipc-H.js",
      "assets/main-H.css",
      "assets/main-H.js",
      "assets/overlay-H.css",
      "assets/overlay-H.js",
      "index.html",
      "overlay.html",
    ].map((name) => new RegExp(`^${name.replace(".", "\\.").replace("H", hash)}$`));
    expect(built).toHaveLength(7);
    for (const pattern of patterns) {
      expect(built.filter((name) => pattern.test(name))).toHaveLength(1);
    }
  });

  it.each([
    ["index.html", "main", "Halvet Lirra", null],
    ["overlay.html", "overlay", "Halvet Lirra — Status", "overlay-body"],
  ])("%s loads its hashed %s files and the shared chunk", async (page, entry, title, bodyClass) => {
    const built = await files(pagesDir());
    const only = (pattern: RegExp) => {
      const found = built.filter((name) => pattern.test(name));
      expect(found).toHaveLength(1);
      return `/${found[0]}`;
    };
    const doc = await parse(page);

    expect(doc.documentElement.lang).toBe("en");
    expect(doc.characterSet).toBe("UTF-8");
    expect(doc.querySelector("meta[charset]")?.getAttribute("charset")).toBe("UTF-8");
    expect(doc.querySelector('meta[name="viewport"]')?.getAttribute("content")).toBe(
      "width=device-width, initial-scale=1.0",
    );
    const policies = doc.querySelectorAll('meta[http-equiv="Content-Security-Policy"]');
    expect([...policies].map((meta) => meta.getAttribute("content"))).toEqual([pagePolicy]);
    expect(doc.title).toBe(title);

    const scripts = [...doc.querySelectorAll("script")];
    expect(scripts.map((script) => [script.type, script.getAttribute("src")])).toEqual([
      ["module", only(new RegExp(`^assets/${entry}-${hash}\\.js$`))],
    ]);
    const links = [...doc.querySelectorAll("link")];
    expect(links.map((link) => [link.rel, link.getAttribute("href")])).toEqual([
      ["modulepreload", only(new RegExp(`^assets/ipc-${hash}\\.js$`))],
      ["stylesheet", only(new RegExp(`^assets/${entry}-${hash}\\.css$`))],
    ]);

    expect(doc.body.className).toBe(bodyClass ?? "");
    expect(doc.body.children).toHaveLength(1);
    expect(doc.body.firstElementChild!.id).toBe("root");
    expect(doc.body.firstElementChild!.childNodes).toHaveLength(0);
  });

  it("name only built files, and each page's script loads the shared chunk", async () => {
    const built = await files(pagesDir());
    const named = new RegExp(`(?<![\\w-])(?:ipc|main|overlay)-${hash}\\.(?:js|css)`, "g");
    for (const name of built) {
      for (const [file] of (await read(name)).matchAll(named)) {
        expect(built, `${name} names ${file}`).toContain(`assets/${file}`);
      }
    }
    for (const entry of built.filter((name) => /^assets\/(main|overlay)-.*\.js$/.test(name))) {
      expect(await read(entry)).toMatch(new RegExp(`from"\\./ipc-${hash}\\.js"`));
    }
  });
});
