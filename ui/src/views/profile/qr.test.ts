// @vitest-environment node
import { describe, expect, it } from "vitest";
import jsQR from "jsqr";
import { PNG } from "pngjs";
import { latestRenderer, qrDataUrl } from "./qr";

// This file runs under Node so that qrcode renders its PNG without a canvas. The shared test setup clears
// local storage after each test, which Node lacks.
(globalThis as { localStorage?: unknown }).localStorage ??= { clear() {} };

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

describe("QR image", () => {
  it("is a 200-pixel PNG in the two colours that decodes back to the URL", async () => {
    const url = "otpauth://totp/Kestrovan:demo%40kestrovan.test?secret=JBSWY3DPEHPK3PXP&issuer=Kestrovan";
    const dataUrl = await qrDataUrl(url);
    expect(dataUrl.startsWith("data:image/png;base64,")).toBe(true);
    const png = PNG.sync.read(Buffer.from(dataUrl.split(",")[1], "base64"));
    expect([png.width, png.height]).toEqual([200, 200]);
    const colours = new Set<string>();
    for (let i = 0; i < png.data.length; i += 4) {
      colours.add(Buffer.from(png.data.subarray(i, i + 3)).toString("hex"));
    }
    expect([...colours].sort()).toEqual(["0b1220", "ffffff"]);
    expect(jsQR(new Uint8ClampedArray(png.data), png.width, png.height)?.data).toBe(url);
  });
});

describe("latestRenderer", () => {
  it("discards a rendering that finishes after the input changed again", async () => {
    const pending = new Map<string, ReturnType<typeof deferred<string>>>();
    const applied: (string | null)[] = [];
    const set = latestRenderer(
      (input) => {
        const d = deferred<string>();
        pending.set(input, d);
        return d.promise;
      },
      (out) => applied.push(out),
    );

    set("a");
    set("b");
    pending.get("b")!.resolve("img-b");
    await flush();
    pending.get("a")!.resolve("img-a");
    await flush();
    expect(applied).toEqual(["img-b"]);

    set("c");
    set(null);
    pending.get("c")!.resolve("img-c");
    await flush();
    expect(applied).toEqual(["img-b", null]);

    set("d");
    pending.get("d")!.reject(new Error("too long"));
    await flush();
    expect(applied).toEqual(["img-b", null, null]);
  });
});
