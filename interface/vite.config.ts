/// <reference types="vitest/config" />
import { defineConfig } from "vite";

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
    // One script module by design (the policy admits exactly one hashed script); the map library makes it large.
    chunkSizeWarningLimit: 2048,
    rollupOptions: {
      output: { inlineDynamicImports: true },
      onwarn(warning, warn) {
        // React libraries mark their modules "use client"; the directive means nothing in one bundle.
        if (warning.code === "MODULE_LEVEL_DIRECTIVE") return;
        warn(warning);
      },
    },
  },
  // The map library's worker is built as one self-contained module file under /assets/.
  worker: { format: "es" },
  test: {
    environment: "jsdom",
    setupFiles: ["./src/test/setup.ts"],
    include: ["src/**/*.test.{ts,tsx}"],
    restoreMocks: true,
  },
});
