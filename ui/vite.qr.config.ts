import { defineConfig } from "vite";

// The QR library as a classic script of its own, assets/qr.js, built after the
// main bundle into the same folder; Profile loads it on demand.
export default defineConfig({
  base: "./",
  build: {
    outDir: "dist",
    emptyOutDir: false,
    copyPublicDir: false,
    target: "es2020",
    lib: {
      entry: "src/views/profile/qr-library.ts",
      formats: ["iife"],
      name: "kestrovanQrScript",
      fileName: () => "assets/qr.js",
    },
  },
});
