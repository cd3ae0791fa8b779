// QR image of a TOTP provisioning URL.
import type QRCode from "qrcode";
import { loadScript } from "../../lib/script";

export const QR_OPTIONS = {
  errorCorrectionLevel: "M",
  margin: 1,
  width: 200,
  type: "image/png",
  color: { dark: "#0b1220", light: "#ffffff" },
} as const;

export type QrLibrary = Pick<typeof QRCode, "toDataURL">;
export type QrGlobal = { kestrovanQr?: QrLibrary };

// The QR library is a script of its own, loaded on first use so that the script
// every page start loads stays small.
export const QR_SCRIPT = "./assets/qr.js";
export function loadQrLibrary(): Promise<QrLibrary> {
  return loadScript(QR_SCRIPT, "QR", () => (globalThis as QrGlobal).kestrovanQr);
}

export async function qrDataUrl(text: string): Promise<string> {
  return (await loadQrLibrary()).toDataURL(text, QR_OPTIONS);
}

/**
 * Keeps an image in step with a changing input: each change starts a rendering,
 * and a rendering that finishes after a newer change is discarded.
 */
export function latestRenderer<T>(
  render: (input: string) => Promise<T>,
  apply: (output: T | null) => void,
): (input: string | null) => void {
  let generation = 0;
  return (input) => {
    const mine = ++generation;
    if (input === null) {
      apply(null);
      return;
    }
    render(input).then(
      (out) => {
        if (mine === generation) apply(out);
      },
      () => {
        if (mine === generation) apply(null);
      },
    );
  };
}
