import { defineConfig } from "vitest/config";

// The built pages in Debian's Chromium. One worker, one file at a time, so that only one browser
// runs on the machine.
export default defineConfig({
  test: {
    environment: "node",
    include: ["tests/pages/**/*.test.ts"],
    globalSetup: ["tests/pages/globalSetup.ts"],
    testTimeout: 60_000,
    hookTimeout: 120_000,
    pool: "forks",
    poolOptions: { forks: { singleFork: true } },
    fileParallelism: false,
    restoreMocks: true,
  },
});
