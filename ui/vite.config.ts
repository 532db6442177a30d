/// <reference types="vitest/config" />
import { readdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import type { Plugin } from "vite";
import { defineConfig } from "vite";

const here = path.dirname(fileURLToPath(import.meta.url));

// The whiteboard draws with fonts it fetches by path at run time, from its publisher's site unless
// the page names a copy of its own (the Artifacts view points it at assets/excalidraw/). The
// page's security policy allows no outside host, so the fonts are part of the build. Its
// Chinese, Japanese and Korean set (Xiaolai, 13 MB of the 14) is left out to keep the program
// small: such text on a board is drawn in a font of the system's instead.
const kWhiteboardFonts = path.join(here, "node_modules/@excalidraw/excalidraw/dist/prod/fonts");
const kLeftOut = new Set(["Xiaolai"]);

function whiteboardFonts(): Plugin {
  return {
    name: "kelm-whiteboard-fonts",
    apply: "build",
    generateBundle() {
      for (const family of readdirSync(kWhiteboardFonts)) {
        if (kLeftOut.has(family)) continue;
        for (const file of readdirSync(path.join(kWhiteboardFonts, family))) {
          this.emitFile({
            type: "asset",
            fileName: `assets/excalidraw/fonts/${family}/${file}`,
            source: readFileSync(path.join(kWhiteboardFonts, family, file)),
          });
        }
      }
    },
  };
}

// Each of the whiteboard's fonts names a second source after the page's copy: its publisher's
// site. The page's policy refuses that address, but the browser still asks for it (one refused
// request per font, a console error each). The second source is pointed at the page's own copy.
const kPublisherFonts = /("ASSETS_FALLBACK_URL",)`https:\/\/esm\.sh\/.*?\/dist\/prod\/`/s;

function whiteboardFontsFromHere(): Plugin {
  return {
    name: "kelm-whiteboard-fonts-from-here",
    apply: "build",
    transform(code, id) {
      if (!id.includes("@excalidraw/excalidraw/dist/prod/") || !code.includes('"ASSETS_FALLBACK_URL"')) return null;
      const changed = code.replace(kPublisherFonts, '$1new URL("./excalidraw/", import.meta.url).href');
      if (changed === code) this.error("the whiteboard's second font source is not where this build expects it");
      return { code: changed, map: null };
    },
  };
}

// The page is served from the window shell's custom scheme and from http://127.0.0.1:PORT/ in
// serve mode; relative asset paths work under both.
export default defineConfig({
  base: "./",
  esbuild: { jsx: "automatic" },
  plugins: [whiteboardFonts(), whiteboardFontsFromHere()],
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
