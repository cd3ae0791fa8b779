import { readFileSync } from "node:fs";
import { dirname, relative, resolve } from "node:path";
import { defineConfig, type Plugin } from "vite";
import preact from "@preact/preset-vite";
import { onDemandScript } from "./vite.script";

// The on-demand screens (src/views/onDemand.ts) as a classic script of their own,
// assets/views.js, built after the main bundle into the same folder. Every module
// outside those screens' folders, and Preact itself, is not bundled again: the
// script takes it from the main bundle, which publishes it (src/app/shared.ts).
const src = resolve(__dirname, "src");
const own = [
  "views/onDemand",
  "screens/SwitchUser",
  "views/approvals/CustomizeDrawer",
  "views/history/ActivityDrawer",
  "views/connect/",
  "views/devices/",
  "views/policies/",
  "views/profile/",
];
const sharedPackages = ["preact", "preact/hooks", "preact/jsx-runtime", "@preact/signals"];
const published = readFileSync(resolve(src, "app/shared.ts"), "utf8");

function sharedKey(id: string): string {
  const name = id.startsWith(src)
    ? relative(src, id)
        .replace(/\.[jt]sx?$/, "")
        .replace(/\/index$/, "")
    : id;
  const key = name.replace(/[^A-Za-z0-9]/g, "_");
  if (!new RegExp(`^    ${key}[,:]`, "m").test(published)) {
    throw new Error(`views.js needs ${name}: publish it as ${key} in src/app/shared.ts`);
  }
  return `kestrovanShared.${key}`;
}

// The screens' styles are not bundled here: main.tsx imports each of them into
// the main bundle's stylesheet, and the build fails for one it does not.
const mainImports = readFileSync(resolve(src, "main.tsx"), "utf8");
const noStyles: Plugin = {
  name: "kestrovan-no-styles",
  enforce: "pre",
  resolveId(source, importer) {
    if (!source.endsWith(".css")) return null;
    const path = relative(src, resolve(dirname(importer ?? src), source));
    if (!mainImports.includes(`import "./${path}";`)) {
      throw new Error(`views.js needs ${path}: import it in src/main.tsx`);
    }
    return "\0no-styles";
  },
  load: (id) => (id === "\0no-styles" ? "export {};" : null),
};

export default defineConfig({
  base: "./",
  plugins: [noStyles, preact({ prefreshEnabled: false })],
  build: {
    ...onDemandScript("src/views/onDemand.ts", "assets/views.js", "kestrovanViewsScript"),
    rollupOptions: {
      external(source, importer) {
        if (sharedPackages.includes(source)) return true;
        if (!importer?.startsWith(src) || !source.startsWith(".") || source.endsWith(".css")) return false;
        const path = relative(src, resolve(dirname(importer), source));
        return !own.some((dir) => path === dir.replace(/\/$/, "") || path.startsWith(dir));
      },
      output: { globals: sharedKey },
    },
  },
});
