/// <reference types="vitest/config" />
import { defineConfig } from "vite";
import { MAP_WORKER_FILE } from "./src/map/map-worker-file";

/** A file of the interface by its path from this directory, whatever the working directory. */
function pathOf(relative: string): string {
  return decodeURIComponent(new URL(relative, import.meta.url).pathname);
}

// The page runs under a strict content security policy on quorvane://localhost:
// one hashed module script, no inline scripts, no eval.
export default defineConfig({
  base: "/",
  esbuild: { jsx: "automatic" },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: false,
    cssCodeSplit: false,
    // The entry script holds what the first paint needs, and the animation features with it (an element
    // that starts to leave before they arrive is never removed). The map library is a chunk of the
    // application's own origin (admitted by the policy's 'self'), loaded on demand. Its worker is an
    // entry of this same build, at a fixed address, so that the library code it shares with the page
    // is one chunk for both.
    chunkSizeWarningLimit: 1024,
    rollupOptions: {
      input: {
        index: pathOf("index.html"),
        "map-worker": pathOf("node_modules/maplibre-gl/dist/maplibre-gl-worker.mjs"),
      },
      output: {
        entryFileNames: (chunk) => (chunk.name === "map-worker" ? MAP_WORKER_FILE : "assets/[name]-[hash].js"),
      },
      onwarn(warning, warn) {
        // React libraries mark their modules "use client"; the directive means nothing in one bundle.
        if (warning.code === "MODULE_LEVEL_DIRECTIVE") return;
        warn(warning);
      },
    },
  },
  test: {
    environment: "jsdom",
    setupFiles: ["./src/test/setup.ts"],
    include: ["src/**/*.test.{ts,tsx}"],
    restoreMocks: true,
    // A guard against a hung test, not a speed bar: the slowest page tests take about 2 s alone and
    // passed 5 s when the machine ran other builds beside them.
    testTimeout: 20_000,
  },
});
