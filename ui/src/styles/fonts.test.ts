// The self-hosted font: what it draws, what the page lets it draw, its size.
import { readFileSync, statSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { brotliDecompressSync } from "node:zlib";
import { describe, expect, it } from "vitest";

const HERE = dirname(fileURLToPath(import.meta.url));
const FONT = join(HERE, "../../fonts/hanken-grotesk-wght.woff2");
const CSS = join(HERE, "fonts.css");

function base128(bytes: Uint8Array, at: { pos: number }): number {
  let value = 0;
  for (let i = 0; i < 5; i++) {
    const b = bytes[at.pos++]!;
    value = value * 128 + (b & 0x7f);
    if ((b & 0x80) === 0) return value;
  }
  throw new Error("bad UIntBase128");
}

/** The code points of a WOFF2 font's cmap (formats 4 and 12). */
function woff2CodePoints(file: Uint8Array): Set<number> {
  const view = new DataView(file.buffer, file.byteOffset, file.byteLength);
  expect(view.getUint32(0)).toBe(0x774f4632); // "wOF2"
  const numTables = view.getUint16(12);
  const compressedLength = view.getUint32(20);
  const at = { pos: 48 };
  let offset = 0;
  let cmap: { offset: number; length: number } | null = null;
  for (let i = 0; i < numTables; i++) {
    const flags = file[at.pos++]!;
    const known = flags & 0x3f;
    if (known === 63) at.pos += 4;
    const version = flags >> 6;
    const length = base128(file, at);
    const glyfOrLoca = known === 10 || known === 11;
    const stored = (glyfOrLoca ? version === 0 : version !== 0) ? base128(file, at) : length;
    if (known === 0) cmap = { offset, length };
    offset += stored;
  }
  const tables = brotliDecompressSync(file.subarray(at.pos, at.pos + compressedLength));
  expect(cmap).not.toBeNull();
  const t = new DataView(tables.buffer, tables.byteOffset + cmap!.offset, cmap!.length);
  const points = new Set<number>();
  for (let i = 0; i < t.getUint16(2); i++) {
    const sub = t.getUint32(4 + i * 8 + 4);
    const format = t.getUint16(sub);
    if (format === 4) {
      const segs = t.getUint16(sub + 6) / 2;
      const ends = sub + 14;
      const starts = ends + segs * 2 + 2;
      for (let s = 0; s < segs; s++) {
        const end = t.getUint16(ends + s * 2);
        for (let c = t.getUint16(starts + s * 2); c <= end && c !== 0xffff; c++) points.add(c);
      }
    } else if (format === 12) {
      const groups = t.getUint32(sub + 12);
      for (let g = 0; g < groups; g++) {
        const end = t.getUint32(sub + 16 + g * 12 + 4);
        for (let c = t.getUint32(sub + 16 + g * 12); c <= end; c++) points.add(c);
      }
    }
  }
  return points;
}

/** The ranges of the @font-face rule's unicode-range. */
function cssRanges(css: string): [number, number][] {
  const list = /unicode-range:([^;]*);/.exec(css)![1]!;
  return list.split(",").map((part) => {
    const [from, to] = part.trim().slice(2).split("-");
    return [parseInt(from!, 16), parseInt(to ?? from!, 16)];
  });
}

describe("the UI font", () => {
  const points = woff2CodePoints(new Uint8Array(readFileSync(FONT)));
  const ranges = cssRanges(readFileSync(CSS, "utf8"));
  const allowed = (c: number) => ranges.some(([a, b]) => c >= a && c <= b);

  // Names and summaries in Polish, Czech, Turkish, Romanian and the like must
  // not switch to a fallback font in the middle of a word.
  it.each(["Łódź", "Žluťoučký kůň", "Şişli İğdır", "Ștefan Țară", "Œuvre à façon", "Dvořák", "‹ – — … ‘quoted’ € ™"])(
    "draws %s itself",
    (text) => {
      for (const ch of text.replace(/ /g, "")) {
        const c = ch.codePointAt(0)!;
        expect(points.has(c), `font lacks U+${c.toString(16)}`).toBe(true);
        expect(allowed(c), `unicode-range skips U+${c.toString(16)}`).toBe(true);
      }
    },
  );

  it("holds all of Latin-1 and Latin Extended-A but the long s, and the page lets it draw all it holds", () => {
    for (let c = 0xa0; c <= 0x17e; c++) expect(points.has(c), `U+${c.toString(16)}`).toBe(true);
    for (const c of points) expect(allowed(c), `U+${c.toString(16)}`).toBe(true);
  });

  it("stays within the font budget of 45 KB", () => {
    expect(statSync(FONT).size).toBeLessThanOrEqual(45_000);
  });
});
