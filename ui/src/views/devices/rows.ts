// Texts of one row of the Devices view.
import { text, type Row } from "../dashboard/figures";
import { WORDS } from "../../lib/platformWords";

export function deviceName(device: Row): string {
  return text(device, "label") || text(device, "platform") || "Device";
}

export function isThisDevice(device: Row, enrolledDeviceId: string | undefined): boolean {
  return !!enrolledDeviceId && text(device, "device_id") === enrolledDeviceId;
}

export function deviceTitle(device: Row, enrolledDeviceId: string | undefined): string {
  return deviceName(device) + (isThisDevice(device, enrolledDeviceId) ? ` (${WORDS.thisDevice})` : "");
}

/** "paired 2026-12-01 · assurance · id", leaving out the parts that are not set. */
export function deviceDetail(device: Row): string {
  const created = text(device, "created_at");
  const assurance = text(device, "enrollment_assurance");
  return (
    (created ? `paired ${created.slice(0, 10)} · ` : "") +
    (assurance ? `${assurance} · ` : "") +
    text(device, "device_id")
  );
}

/** Revocation answers count as done unless they are null, false, 0 or empty text. */
export function revokeDone(result: unknown): boolean {
  return !(result === null || result === undefined || result === false || result === 0 || result === "");
}
