/// <reference types="vitest/config" />
import { defineConfig } from "vite";

// The page is served from the window shell's custom scheme and from http://127.0.0.1:PORT/ in
// serve mode; relative asset paths work under both.
export default defineConfig({
  base: "./",
  esbuild: { jsx: "automatic" },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // The page's security policy allows no inline script; keep every script a file.
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    restoreMocks: true,
    testTimeout: 20000,
    setupFiles: ["src/testSetup.ts"],
  },
});
