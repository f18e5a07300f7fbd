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
      // No case here measures time: the limit only catches a hang, and a loaded 2-core machine
      // takes several seconds over a case that takes one on an idle one.
      testTimeout: 30_000,
      hookTimeout: 60_000,
      reporters: ["default"],
    },
  }),
);
