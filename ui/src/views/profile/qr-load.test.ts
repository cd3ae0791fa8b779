import { afterEach, describe, expect, it, vi } from "vitest";
import { QR_SCRIPT, loadQrLibrary, type QrGlobal } from "./qr";

const qrScripts = () =>
  [...document.head.querySelectorAll("script")].filter((s) => s.getAttribute("src") === QR_SCRIPT);

afterEach(() => {
  delete (globalThis as QrGlobal).kestrovanQr;
});

describe("QR library on demand", () => {
  it("adds its script once per attempt, tries again after a failed load, and resolves once the script published the library", async () => {
    const failing = loadQrLibrary();
    expect(loadQrLibrary()).toBe(failing);
    expect(qrScripts()).toHaveLength(1);
    qrScripts()[0].dispatchEvent(new Event("error"));
    await expect(failing).rejects.toThrow("the QR script did not load");
    expect(qrScripts()).toHaveLength(0);

    const loading = loadQrLibrary();
    expect(qrScripts()).toHaveLength(1);
    const library = { toDataURL: async () => "data:image/png;base64," };
    (globalThis as QrGlobal).kestrovanQr = library as unknown as QrGlobal["kestrovanQr"];
    qrScripts()[0].dispatchEvent(new Event("load"));
    await expect(loading).resolves.toBe(library);
    // Once published, the library is used without another script.
    await expect(loadQrLibrary()).resolves.toBe(library);
    expect(qrScripts()).toHaveLength(1);
  });

  it("fails when the script loads but publishes nothing, and tries again on the next use", async () => {
    vi.resetModules(); // a module that has not loaded the library yet
    const fresh = await import("./qr");
    const before = qrScripts().length;
    const attempt = fresh.loadQrLibrary();
    qrScripts().at(-1)!.dispatchEvent(new Event("load"));
    await expect(attempt).rejects.toThrow("the QR script published no library");
    expect(qrScripts()).toHaveLength(before);
    const again = fresh.loadQrLibrary();
    expect(again).not.toBe(attempt);
    expect(qrScripts()).toHaveLength(before + 1);
  });
});
