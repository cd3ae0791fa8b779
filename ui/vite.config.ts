import { defineConfig } from "vite";
import preact from "@preact/preset-vite";

// The shells serve the UI from their own scheme (kestrovan://, registered as
// CORS-enabled, so module scripts load from it) or from the loopback bridge.
// The page starts one module script; the screens it never needs at start, and
// the QR library, are chunks of their own that it import()s on first use.
export default defineConfig({
  base: "./",
  plugins: [preact({ prefreshEnabled: false })],
  build: {
    outDir: "dist",
    assetsDir: "assets",
    emptyOutDir: true,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    // Fonts stay separate WOFF2 files: the page's CSP has no data: fonts.
    assetsInlineLimit: 0,
    target: "es2020",
    rollupOptions: {
      output: {
        entryFileNames: "assets/app-[hash].js",
        chunkFileNames: "assets/[name]-[hash].js",
        assetFileNames: "assets/[name]-[hash][extname]",
      },
    },
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    setupFiles: ["src/test/setup.ts"],
    restoreMocks: true,
  },
});
