// Profile: display name, password, TOTP set-up with its QR code, passkey,
// this computer's enrollment, and sign-out.

import { LogOut } from "lucide-preact";
import { useEffect, useMemo, useState } from "preact/hooks";
import { Avatar } from "../../components/Avatar";
import { ViewHeader } from "../../components/ViewHeader";
import { readMethod } from "../../lib/prefs";
import { methodLabel } from "../../lib/verdict";
import { useStore } from "../../store";
import {
  authFlags,
  authStatusLine,
  canResetPassword,
  canSaveProfile,
  hostApprovalPlane,
  profileSubtitle,
  totpSetupFrom,
} from "./model";
import { latestRenderer, qrDataUrl } from "./qr";
import "../screens.css";
import { WORDS } from "../../lib/platformWords";

/** The QR image of the provisioning URL; late renderings of an older URL are dropped. */
function useQrImage(url: string | null): string | null {
  const [image, setImage] = useState<string | null>(null);
  const render = useMemo(() => latestRenderer(qrDataUrl, setImage), []);
  useEffect(() => render(url), [url]);
  return image;
}

function InfoRow(props: { label: string; value: string; mono?: boolean }) {
  return (
    <div class="info-row">
      <span class="muted">{props.label}</span>
      <span class={`info-value ${props.mono ? "mono" : ""}`} title={props.value}>
        {props.value}
      </span>
    </div>
  );
}

/** A labelled input bound to a text slot; password fields name their autocomplete role. */
function TextField(props: { label: string; value: { value: string }; readOnly?: boolean; password?: string }) {
  return (
    <label class="field">
      <span class="field-label">{props.label}</span>
      <input
        class="input"
        {...(props.password ? { type: "password" as const, autocomplete: props.password } : { type: "text" as const })}
        readOnly={props.readOnly}
        value={props.value.value}
        onInput={(e) => (props.value.value = (e.currentTarget as HTMLInputElement).value)}
      />
    </label>
  );
}

export default function ProfileView() {
  const s = useStore();
  const { invoke, confirm, prefs } = s.deps;
  const busy = s.busy.value !== null;
  const profile = s.profile.value;
  const en = s.enrollment.value;
  const flags = authFlags(profile);
  const qr = useQrImage(s.totpUrl.value);
  const secret = s.totpSecret.value;
  const identity = profile?.identity_id || en?.identity_id || "";

  async function saveProfile() {
    const r = await s.runAction("patch-me", () =>
      invoke("user_patch_me", { displayName: s.displayNameField.value.trim() }),
    );
    if (!r) return;
    s.profile.value = r.value;
    s.setNote("Profile saved.");
  }

  async function changePassword() {
    const r = await s.runAction("password", () =>
      invoke("user_change_password", { currentPassword: s.currentPassword.value, newPassword: s.newPassword.value }),
    );
    if (!r) return;
    s.currentPassword.value = "";
    s.newPassword.value = "";
    s.setNote("Password updated.");
  }

  async function setUpTotp() {
    const r = await s.runAction("totp-enroll", () => invoke("user_enroll_totp"));
    if (!r) return;
    const setup = totpSetupFrom(r.value);
    s.totpSecret.value = setup.secret;
    s.totpUrl.value = setup.url;
    s.setNote("TOTP enrolled. Scan the QR, then store the secret safely.");
    await s.loadProfile({ keepBanner: true });
  }

  async function resetTotp() {
    if (!(await confirm("Reset TOTP? You will need to enroll again.", { destructive: true }))) return;
    const r = await s.runAction("totp-reset", () => invoke("user_reset_totp"));
    if (!r) return;
    s.totpSecret.value = null;
    s.totpUrl.value = null;
    s.setNote("TOTP reset.");
    await s.loadProfile({ keepBanner: true });
  }

  async function clearPasskey() {
    if (!(await confirm("Disable passkey for this account?", { destructive: true }))) return;
    const r = await s.runAction("passkey-clear", () => invoke("user_clear_passkey"));
    if (!r) return;
    s.setNote("Passkey cleared. Password sign-in is available again.");
    await s.loadProfile({ keepBanner: true });
  }

  return (
    <>
      <ViewHeader
        title="Profile"
        subtitle={profileSubtitle(s.personEmail.value, en?.identity_id ?? "", en?.profile_id ?? "")}
        leading={<Avatar name={s.personName.value} identityId={identity} email={s.personEmail.value} size={48} />}
      >
        <button class="btn btn-secondary" onClick={() => void s.signOut()}>
          <LogOut size={16} /> Sign out
        </button>
      </ViewHeader>

      <section class="card">
        <div class="card-head card-head-row">
          <div class="grow">
            <div class="caps">Profile</div>
            <p class="small muted">Who this user is (details, local OAuth, sign-ins)</p>
          </div>
          <button
            class="btn btn-primary"
            disabled={!canSaveProfile(s.displayNameField.value, busy)}
            onClick={() => void saveProfile()}
          >
            Save profile
          </button>
        </div>
        <div class="profile-columns">
          <div class="profile-col">
            <h3 class="col-title">Details</h3>
            <TextField label="Display name" value={s.displayNameField} />
            <TextField label="Work email" value={{ value: profile?.primary_email ?? "" }} readOnly />
            <div class="subsection">
              <h3 class="col-title">Local OAuth</h3>
              <p class="small muted" data-testid="auth-status">
                {authStatusLine(profile)}
              </p>
              <TextField label="Current password" value={s.currentPassword} password="current-password" />
              <TextField label="New password" value={s.newPassword} password="new-password" />
              <div class="button-row">
                <button
                  class="btn btn-primary"
                  disabled={!canResetPassword(s.newPassword.value, busy)}
                  onClick={() => void changePassword()}
                >
                  Reset password
                </button>
                <button class="btn btn-secondary" disabled={busy} onClick={() => void setUpTotp()}>
                  Set up 2FA (TOTP)
                </button>
                <button
                  class="btn btn-secondary"
                  disabled={busy || !flags.totpEnrolled}
                  onClick={() => void resetTotp()}
                >
                  Reset 2FA
                </button>
                <button
                  class="btn btn-secondary"
                  disabled={busy || !flags.passkeyEnrolled}
                  onClick={() => void clearPasskey()}
                >
                  Disable passkey
                </button>
              </div>
              {qr && (
                <div class="qr-box">
                  <img src={qr} width={180} height={180} alt="TOTP QR" />
                  {secret && (
                    <p class="qr-secret mono">
                      Secret: <span data-testid="totp-secret">{secret}</span>
                    </p>
                  )}
                  <p class="qr-hint">Scan with your authenticator app, then keep the secret offline.</p>
                </div>
              )}
            </div>
          </div>
          <div class="profile-col">
            <h3 class="col-title">This device</h3>
            <div class="info-list">
              <InfoRow label="Device id" value={en?.device_id ?? ""} mono />
              <InfoRow label="Enrollment" value={en?.enrollment_assurance ?? ""} />
              <InfoRow label="Host approval plane" value={hostApprovalPlane(profile)} />
              <InfoRow label={`${WORDS.ThisDevice} ceremony`} value={methodLabel(readMethod(prefs))} />
              <InfoRow label="Host" value={s.origin.value} mono />
            </div>
            <button class="btn-text reload-link" onClick={() => void s.loadProfile()}>
              Reload account from host
            </button>
          </div>
        </div>
      </section>
    </>
  );
}
