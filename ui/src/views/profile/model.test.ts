import { describe, expect, it } from "vitest";
import {
  authStatusLine,
  canResetPassword,
  canSaveProfile,
  hostApprovalPlane,
  profileSubtitle,
  totpSetupFrom,
} from "./model";

describe("profile texts", () => {
  it.each([
    [null, "Password: no · TOTP: no · Passkey: no"],
    [{ auth: null }, "Password: no · TOTP: no · Passkey: no"],
    [{ auth: { has_password: true } }, "Password: set · TOTP: no · Passkey: no"],
    [
      { auth: { has_password: true, totp_enrolled: true, passkey_enrolled: true } },
      "Password: set · TOTP: enrolled · Passkey: enrolled",
    ],
    [{ auth: { totp_enrolled: "true" } }, "Password: no · TOTP: no · Passkey: no"],
  ])("status line of %j", (profile, want) => {
    expect(authStatusLine(profile)).toBe(want);
  });

  it("names the approval plane and the subtitle", () => {
    expect(hostApprovalPlane({ approval_method: "passkey" })).toBe("passkey");
    expect(hostApprovalPlane({})).toBe("enrolled_devices");
    expect(hostApprovalPlane(null)).toBe("enrolled_devices");
    expect(profileSubtitle("a@b.c", "id1", "default")).toBe("a@b.c · profile default");
    expect(profileSubtitle("", "id1", "default")).toBe("id1 · profile default");
  });
});

describe("button rules", () => {
  it.each([
    ["A", false, false],
    [" A  ", false, false],
    ["Al", false, true],
    ["  Al  ", false, true],
    ["Al", true, false],
  ])("display name %j busy %s: save enabled %s", (name, busy, want) => {
    expect(canSaveProfile(name, busy)).toBe(want);
  });

  it.each([
    ["123456789", false, false],
    ["1234567890", false, true],
    ["         x", false, true],
    ["1234567890", true, false],
  ])("new password %j busy %s: reset enabled %s", (pw, busy, want) => {
    expect(canResetPassword(pw, busy)).toBe(want);
  });
});

describe("TOTP enrollment answer", () => {
  it.each([
    [
      { totp_secret: "ABC", otpauth_url: "otpauth://totp/x?secret=ABC" },
      { secret: "ABC", url: "otpauth://totp/x?secret=ABC" },
    ],
    [{ totp_secret: "ABC" }, { secret: "ABC", url: null }],
    [{ otpauth_url: "" }, { secret: null, url: null }],
    [null, { secret: null, url: null }],
  ])("%j", (answer, want) => {
    expect(totpSetupFrom(answer)).toEqual(want);
  });
});
