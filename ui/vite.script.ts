import type { BuildOptions } from "vite";

/**
 * Build options for a classic script of its own (assets/qr.js, assets/views.js),
 * built after the main bundle into the same folder and loaded by the page on
 * first use. `global` names the variable the IIFE assigns.
 */
export function onDemandScript(entry: string, file: string, global: string): BuildOptions {
  return {
    outDir: "dist",
    emptyOutDir: false,
    copyPublicDir: false,
    target: "es2020",
    lib: { entry, formats: ["iife"], name: global, fileName: () => file },
  };
}
