import { fireEvent, screen, waitFor } from "@testing-library/preact";
import { describe, expect, it, vi } from "vitest";
import { FakeCore, settle } from "../../test/fakeCore";
import { renderView } from "../testkit";
import ProfileView from "./View";

// jsdom has no canvas; the PNG rendering itself is covered in qr.test.ts.
vi.mock("./qr", async (importOriginal) => ({
  ...(await importOriginal<typeof import("./qr")>()),
  qrDataUrl: (text: string) => Promise.resolve(`data:image/png;base64,${btoa(text)}`),
}));

const ME = {
  identity_id: "ident-1",
  display_name: "Ada",
  primary_email: "ada@x.test",
  profile_id: "prof-1",
  approval_method: "",
  auth: { has_password: true, totp_enrolled: false, passkey_enrolled: false },
};

function coreWithProfile() {
  const me = { ...ME, auth: { ...ME.auth } };
  const core = new FakeCore().on("user_me", () => ({ ...me, auth: { ...me.auth } }));
  return { core, me };
}

const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;
const input = (label: string) => screen.getByLabelText(label) as HTMLInputElement;

describe("profile view", () => {
  it("saves the trimmed display name only from two characters on", async () => {
    const { core } = coreWithProfile();
    core.on("user_patch_me", (a) => ({ ...ME, display_name: a.displayName }));
    const { s } = renderView(ProfileView, { core });
    await s.loadProfile();
    await settle();
    expect(input("Display name").value).toBe("Ada");

    fireEvent.input(input("Display name"), { target: { value: " A " } });
    expect(button("Save profile").disabled).toBe(true);
    fireEvent.input(input("Display name"), { target: { value: "  Ada L  " } });
    fireEvent.click(button("Save profile"));
    await settle();
    expect(core.named("user_patch_me")[0].args).toEqual({ displayName: "Ada L" });
    expect(s.note.value).toBe("Profile saved.");
    expect(s.profile.value?.display_name).toBe("Ada L");
    expect(input("Display name").value).toBe("  Ada L  ");
    expect(screen.getByText("Host approval plane").nextElementSibling?.textContent).toBe("enrolled_devices");
  });

  it("sends passwords untrimmed, empties them on success and keeps them after a failure", async () => {
    const core = new FakeCore().fail("user_change_password", "http 400: wrong password");
    const { s } = renderView(ProfileView, { core });
    fireEvent.input(input("Current password"), { target: { value: " old " } });
    fireEvent.input(input("New password"), { target: { value: "123456789" } });
    expect(button("Reset password").disabled).toBe(true);
    fireEvent.input(input("New password"), { target: { value: "1234567890" } });
    fireEvent.click(button("Reset password"));
    await settle();
    expect(core.named("user_change_password")[0].args).toEqual({ currentPassword: " old ", newPassword: "1234567890" });
    expect(s.error.value).toBe("http 400: wrong password");
    expect([input("Current password").value, input("New password").value]).toEqual([" old ", "1234567890"]);

    core.on("user_change_password", () => ({ ok: true }));
    fireEvent.click(button("Reset password"));
    await settle();
    expect([s.currentPassword.value, s.newPassword.value, s.note.value]).toEqual(["", "", "Password updated."]);
  });

  it("sets up TOTP with its QR, keeps it after a failed retry and drops it on reset", async () => {
    const { core, me } = coreWithProfile();
    const url = "otpauth://totp/Kestrovan:ada?secret=SECRET1";
    core.on("user_enroll_totp", () => {
      me.auth.totp_enrolled = true;
      return { totp_secret: "SECRET1", otpauth_url: url };
    });
    let answer = false;
    const { s, confirms } = renderView(ProfileView, { core, confirm: () => answer });
    await s.loadProfile();
    await settle();
    expect(screen.getByTestId("auth-status").textContent).toBe("Password: set · TOTP: no · Passkey: no");
    expect(button("Reset 2FA").disabled).toBe(true);

    fireEvent.click(button("Set up 2FA (TOTP)"));
    await waitFor(() => expect(screen.getByAltText("TOTP QR")).toBeTruthy());
    expect((screen.getByAltText("TOTP QR") as HTMLImageElement).src).toBe(`data:image/png;base64,${btoa(url)}`);
    expect(screen.getByTestId("totp-secret").textContent).toBe("SECRET1");
    expect(s.note.value).toBe("TOTP enrolled. Scan the QR, then store the secret safely.");
    expect(screen.getByTestId("auth-status").textContent).toBe("Password: set · TOTP: enrolled · Passkey: no");
    expect(button("Reset 2FA").disabled).toBe(false);

    core.fail("user_enroll_totp", "http 500: boom");
    fireEvent.click(button("Set up 2FA (TOTP)"));
    await settle();
    expect(s.error.value).toBe("http 500: boom");
    expect(screen.getByAltText("TOTP QR")).toBeTruthy();

    core.on("user_reset_totp", () => {
      me.auth.totp_enrolled = false;
      return {};
    });
    fireEvent.click(button("Reset 2FA"));
    await settle();
    expect(core.named("user_reset_totp")).toHaveLength(0);
    answer = true;
    fireEvent.click(button("Reset 2FA"));
    await settle();
    expect(confirms).toEqual([
      "Reset TOTP? You will need to enroll again.",
      "Reset TOTP? You will need to enroll again.",
    ]);
    expect(screen.queryByAltText("TOTP QR")).toBeNull();
    expect(s.note.value).toBe("TOTP reset.");
    expect(button("Reset 2FA").disabled).toBe(true);
  });

  it("shows no QR box for a set-up answer without a provisioning URL", async () => {
    const core = new FakeCore().on("user_enroll_totp", () => ({ totp_secret: "ONLY" }));
    const { s } = renderView(ProfileView, { core });
    fireEvent.click(button("Set up 2FA (TOTP)"));
    await settle();
    expect(s.totpSecret.value).toBe("ONLY");
    expect(screen.queryByAltText("TOTP QR")).toBeNull();
    expect(screen.queryByText(/Secret:/)).toBeNull();
  });
});
