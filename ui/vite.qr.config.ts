import { defineConfig } from "vite";
import { onDemandScript } from "./vite.script";

// The QR library as a classic script of its own, assets/qr.js, built after the
// main bundle into the same folder; Profile loads it on demand.
export default defineConfig({
  base: "./",
  build: onDemandScript("src/views/profile/qr-library.ts", "assets/qr.js", "kestrovanQrScript"),
});
