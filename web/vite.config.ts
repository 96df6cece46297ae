import { resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { defineConfig } from "vite";
import policies from "../src/context/policies.json";

const here = fileURLToPath(new URL(".", import.meta.url));

// Two pages and one shared chunk: React, the shell's page interface, the command wrappers and
// the views both pages show (the level bars) load once per page from assets/ipc-<hash>.js. Each
// page keeps its own style sheet; nothing else is emitted.
export default defineConfig({
  root: here,
  base: "/",
  publicDir: false,
  esbuild: { jsx: "automatic" },
  // A development build loads the pages from here, not from the shell, so the development
  // policy comes with them from here; the shell's release pages get theirs from the shell.
  server: {
    host: "localhost",
    port: 1430,
    strictPort: true,
    headers: { "Content-Security-Policy": policies.development },
  },
  preview: { host: "localhost", port: 1430, strictPort: true },
  // The JSX of a development build imports this runtime, which the first look over the pages'
  // imports cannot see. Found only as a page loads, it made the server bundle its dependencies a
  // second time and reload, and a page that had loaded part of each bundle held two Reacts.
  optimizeDeps: { include: ["react/jsx-dev-runtime"] },
  build: {
    outDir: resolve(here, "dist"),
    emptyOutDir: true,
    target: "es2021",
    // The page policy allows no inline script, and WebKitGTK and Chromium preload modules
    // themselves.
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    cssCodeSplit: true,
    sourcemap: false,
    rollupOptions: {
      input: {
        main: resolve(here, "index.html"),
        overlay: resolve(here, "overlay.html"),
      },
      output: {
        entryFileNames: "assets/[name]-[hash].js",
        chunkFileNames: "assets/[name]-[hash].js",
        assetFileNames: "assets/[name]-[hash][extname]",
        manualChunks(id) {
          const shared = ["/node_modules/", "/src/ipc/", "/src/shared/"];
          if (shared.some((folder) => id.includes(folder))) return "ipc";
          return undefined;
        },
      },
    },
  },
});
