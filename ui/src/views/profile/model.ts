// Texts and button rules of the Profile view.
import { text, type Row } from "../dashboard/figures";

export interface AuthFlags {
  hasPassword: boolean;
  totpEnrolled: boolean;
  passkeyEnrolled: boolean;
}

/** The profile's `auth` flags; anything but an explicit true counts as false. */
export function authFlags(profile: object | null | undefined): AuthFlags {
  const auth = (profile as Row | null | undefined)?.["auth"];
  const flag = (key: string) => !!auth && typeof auth === "object" && (auth as Record<string, unknown>)[key] === true;
  return {
    hasPassword: flag("has_password"),
    totpEnrolled: flag("totp_enrolled"),
    passkeyEnrolled: flag("passkey_enrolled"),
  };
}

export function authStatusLine(profile: object | null | undefined): string {
  const f = authFlags(profile);
  return (
    `Password: ${f.hasPassword ? "set" : "no"} · ` +
    `TOTP: ${f.totpEnrolled ? "enrolled" : "no"} · ` +
    `Passkey: ${f.passkeyEnrolled ? "enrolled" : "no"}`
  );
}

export const canSaveProfile = (displayName: string, busy: boolean) => !busy && displayName.trim().length >= 2;

export const canResetPassword = (newPassword: string, busy: boolean) => !busy && newPassword.length >= 10;

export function hostApprovalPlane(profile: object | null | undefined): string {
  return text(profile as Row | null | undefined, "approval_method") || "enrolled_devices";
}

/** The line under the Profile title: e-mail (or identity) and the enrolled profile. */
export function profileSubtitle(personEmail: string, identityId: string, profileId: string): string {
  return `${personEmail || identityId} · profile ${profileId}`;
}

export interface TotpSetup {
  secret: string | null;
  url: string | null;
}

/** Secret and provisioning URL of a TOTP enrollment answer; absent or empty ones are none. */
export function totpSetupFrom(result: unknown): TotpSetup {
  const r = result && typeof result === "object" ? (result as Row) : {};
  const secret = typeof r["totp_secret"] === "string" && r["totp_secret"] ? (r["totp_secret"] as string) : null;
  const url = typeof r["otpauth_url"] === "string" && r["otpauth_url"] ? (r["otpauth_url"] as string) : null;
  return { secret, url };
}
