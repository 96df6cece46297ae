// Builds the pages once, as a release build does, and serves the result the way the shell does:
// only the built files, each HTML page with the release policy as a real header.

import { mkdtemp, readFile, rm } from "node:fs/promises";
import { createServer } from "node:http";
import type { AddressInfo } from "node:net";
import { tmpdir } from "node:os";
import { extname, join, normalize, sep } from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";
import type { TestProject } from "vitest/node";
import { releasePolicy } from "./policies";

declare module "vitest" {
  export interface ProvidedContext {
    pagesDir: string;
    pagesUrl: string;
  }
}

const types: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
};

export default async function setup(project: TestProject) {
  const web = fileURLToPath(new URL("../..", import.meta.url));
  const pagesDir = await mkdtemp(join(tmpdir(), "lirra-pages-"));
  await build({
    configFile: join(web, "vite.config.ts"),
    logLevel: "warn",
    build: { outDir: pagesDir, emptyOutDir: true },
  });

  const server = createServer(async (request, response) => {
    const path = normalize(decodeURIComponent(new URL(request.url ?? "/", "http://x").pathname));
    const file = join(pagesDir, path);
    const type = types[extname(file)];
    if (request.method !== "GET" || !type || !file.startsWith(pagesDir + sep)) {
      response.writeHead(404).end();
      return;
    }
    try {
      const body = await readFile(file);
      const headers: Record<string, string> = { "Content-Type": type, "Cache-Control": "no-store" };
      if (type.startsWith("text/html")) headers["Content-Security-Policy"] = releasePolicy;
      response.writeHead(200, headers).end(body);
    } catch {
      response.writeHead(404).end();
    }
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address() as AddressInfo;

  project.provide("pagesDir", pagesDir);
  project.provide("pagesUrl", `http://127.0.0.1:${port}`);

  return async () => {
    server.closeAllConnections();
    await new Promise((resolve) => server.close(resolve));
    await rm(pagesDir, { recursive: true, force: true });
  };
}
