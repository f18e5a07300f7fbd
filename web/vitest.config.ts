import { availableParallelism } from "node:os";
import { defineConfig, mergeConfig } from "vitest/config";
import viteConfig from "./vite.config";

export default mergeConfig(
  viteConfig,
  defineConfig({
    test: {
      include: ["src/**/*.test.{ts,tsx}", "packages/*/test/**/*.test.{ts,tsx}", "packages/*/src/**/*.test.{ts,tsx}"],
      environment: "node",
      // One worker per core: the files mostly compute, and Vitest's own default of one less
      // leaves a 2-core machine running them one at a time.
      maxWorkers: availableParallelism(),
      // No case here measures time: the limit only catches a hang. A starved machine takes
      // over a minute for a case that takes a second on an idle one (a view test's first
      // import of its module graph, at a load of seven times the cores).
      testTimeout: 300_000,
      hookTimeout: 300_000,
      reporters: ["default"],
    },
  }),
);
