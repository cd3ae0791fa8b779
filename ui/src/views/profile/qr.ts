// QR image of a TOTP provisioning URL.
import type QRCode from "qrcode";
import { onFirstUse } from "../../lib/onDemand";

export const QR_OPTIONS = {
  errorCorrectionLevel: "M",
  margin: 1,
  width: 200,
  type: "image/png",
  color: { dark: "#0b1220", light: "#ffffff" },
} as const;

export type QrLibrary = Pick<typeof QRCode, "toDataURL">;

// The QR library is a chunk of its own, imported the first time Profile shows a QR.
export const loadQrLibrary = onFirstUse<QrLibrary>("QR library", () => import("./qrLibrary").then((m) => m.default));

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
