import { defineConfig, type Plugin } from "vite";
import preact from "@preact/preset-vite";

// The shells serve the UI from their own scheme (kestrovan://) or from the
// loopback bridge. A classic deferred script avoids module-script CORS rules on
// the custom scheme, so the bundle is built as one IIFE and the tag rewritten.
function classicScriptTag(): Plugin {
  return {
    name: "kestrovan-classic-script",
    enforce: "post",
    transformIndexHtml(html) {
      return html
        .replace(/<script type="module" crossorigin src=/g, "<script defer src=")
        .replace(/<link rel="stylesheet" crossorigin href=/g, '<link rel="stylesheet" href=');
    },
  };
}

export default defineConfig({
  base: "./",
  plugins: [preact({ prefreshEnabled: false }), classicScriptTag()],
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
        format: "iife",
        inlineDynamicImports: true,
        entryFileNames: "assets/app-[hash].js",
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
