import { defineConfig } from "vite";
import { fileURLToPath } from "node:url";

const pkg = (name: string) => fileURLToPath(new URL(`./packages/${name}/src/index.ts`, import.meta.url));

// The bundle is embedded in the host and served under the app scheme from absolute paths,
// so the base stays "/" and every asset keeps its content hash in its name.
export default defineConfig({
  base: "/",
  resolve: {
    alias: {
      "@tavro/engine": pkg("engine"),
      "@tavro/worlds-three": pkg("worlds-three"),
      "@tavro/world-sdk": pkg("world-sdk"),
      "@tavro/ota-client": pkg("ota-client"),
    },
  },
  esbuild: { jsx: "automatic" },
  define: { __TAVRO_DEV_TOOLS__: JSON.stringify(process.env.TAVRO_DEV_TOOLS !== "0") },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    sourcemap: true,
    target: "es2022",
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 8192,
    rollupOptions: {
      output: {
        // One script bundle: the host serves a fixed, small set of files.
        inlineDynamicImports: true,
      },
    },
  },
  worker: { format: "es" },
  server: { port: 1420, strictPort: true },
});
