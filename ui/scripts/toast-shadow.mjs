// Draws src/styles/toast-shadow.png, the approval toast card's shadow that the
// stylesheet lays along the window's edges as a border image: the shadow of a
// 96-pixel card with 16-pixel corners in a 16-pixel band, rendered once by
// headless Chromium (playwright-core, installed for the end-to-end suites).
// Keep SHADOW, RADIUS and BAND in step with `.toast-panel` in
// src/styles/app.css; the image's slices are 48 pixels (BAND + 2 × RADIUS).
//
// Usage: node ui/scripts/toast-shadow.mjs (from the repository's root)

import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const SHADOW = "0 4px 12px rgba(0, 0, 0, 0.45), 0 1px 3px rgba(0, 0, 0, 0.35)";
const RADIUS = 16;
const BAND = 16;
const CARD = 96;
const out = path.join(path.dirname(fileURLToPath(import.meta.url)), "../src/styles/toast-shadow.png");

const browser = await chromium.launch({
  executablePath: process.env.KESTROVAN_CHROMIUM || "/usr/bin/chromium",
  args: ["--no-sandbox", "--disable-gpu"],
});
try {
  const page = await browser.newPage({ viewport: { width: CARD + 2 * BAND, height: CARD + 2 * BAND } });
  // An outer box-shadow is never drawn under its box, so a transparent card leaves the band alone.
  await page.setContent(
    `<body style="margin: 0; background: transparent"><div style="position: absolute; ` +
      `left: ${BAND}px; top: ${BAND}px; width: ${CARD}px; height: ${CARD}px; ` +
      `border-radius: ${RADIUS}px; box-shadow: ${SHADOW}"></div></body>`,
  );
  await page.screenshot({ path: out, omitBackground: true });
} finally {
  await browser.close();
}
console.log(`wrote ${out}`);
