// Session and accounts: start-up, browser and lab sign-in, sign-out, and the
// saved users of this computer with switching between them.

import { batch, signal } from "@preact/signals";
import { WORDS } from "../lib/platformWords";
import { KEYS, readLabMode, readUsers, removeUser as removeSavedUser, saveUser, type SavedUser } from "../lib/prefs";
import type { Enrollment } from "../lib/verdict";
import type { Shell } from "./shell";
import { errText, ignore } from "./types";

export const DEVICE_LABEL = "Kestrovan Desktop";

export function createSession(shell: Shell) {
  const { deps, account, phase, origin, trimmedOrigin, busy, error, note, switchUserOpen, hold } = shell;
  const { invoke, prefs } = deps;

  const labMode = readLabMode(prefs, deps.search);
  const oauthWaiting = signal(false);
  const labToken = signal("");
  const showLabPaste = signal(false);
  const savedUsers = signal<SavedUser[]>(readUsers(prefs));

  function storeOrigin() {
    prefs.set(KEYS.origin, trimmedOrigin.value);
  }

  /** Enters the main view with a fresh account; its first poll and loads keep the banner. */
  function enterApp(en: Enrollment, userToken: boolean, message: string | null) {
    hold.banner = true;
    try {
      batch(() => {
        shell.replaceAccount(en, userToken);
        if (message !== null) note.value = message;
        phase.value = "app";
        shell.enterView("dashboard");
      });
    } finally {
      hold.banner = false;
    }
  }

  /** Back to the sign-in screen with nothing of the account that was left. */
  function toSignIn(message: string | null, alreadyLeft = false) {
    batch(() => {
      if (!alreadyLeft) shell.leaveAccount();
      shell.setView("dashboard");
      phase.value = "enroll";
      if (message !== null) note.value = message;
    });
  }

  async function bootstrap() {
    try {
      const b = await invoke("load_session");
      if (typeof b?.origin === "string" && b.origin.trim() !== "") {
        origin.value = b.origin;
        prefs.set(KEYS.origin, b.origin);
      }
      const enrolledHere = !!(b?.device && b.has_device_key && b.has_device_token);
      batch(() => {
        shell.replaceAccount(enrolledHere ? b.device : null, !!b?.has_user_token);
        phase.value = enrolledHere ? "app" : "enroll";
        if (enrolledHere) shell.view.value = "dashboard";
      });
    } catch (e) {
      // A session that cannot be read (a locked keyring, a stored broker
      // address that is no longer allowed) says why on the sign-in screen.
      batch(() => {
        phase.value = "enroll";
        error.value = errText(e);
      });
    }
  }

  function isCancel(msg: string): boolean {
    const m = msg.toLowerCase();
    return m.includes("access_denied") || m.includes("cancel");
  }

  async function startOAuth() {
    storeOrigin();
    batch(() => {
      error.value = null;
      note.value = null;
      busy.value = "oauth";
      oauthWaiting.value = true;
    });
    try {
      // The start holds the core while it opens the browser: the waiting
      // screen is drawn first.
      await deps.painted?.();
      const started = await invoke("oauth_start_cmd", { origin: trimmedOrigin.value });
      // The core reads the typed address (no scheme: https); every later
      // call and the saved preference use its reading, not the raw text.
      if (typeof started?.origin === "string" && started.origin !== "") {
        origin.value = started.origin;
        prefs.set(KEYS.origin, started.origin);
      }
      const en = await invoke("oauth_finish_cmd", { label: DEVICE_LABEL });
      oauthWaiting.value = false;
      enterApp(en, true, "Signed in and enrolled.");
    } catch (e) {
      oauthWaiting.value = false;
      ignore(invoke("oauth_cancel_cmd"));
      const msg = errText(e);
      if (isCancel(msg)) note.value = "Sign-in cancelled.";
      else error.value = msg;
    } finally {
      busy.value = null;
    }
  }

  /** The broker refused this computer's session: the browser sign-in again. */
  async function signInAgain() {
    toSignIn(null);
    await startOAuth();
  }

  function cancelOAuth() {
    batch(() => {
      oauthWaiting.value = false;
      busy.value = null;
      note.value = "Sign-in cancelled.";
    });
    ignore(invoke("oauth_cancel_cmd"));
  }

  async function enrollWithToken() {
    storeOrigin();
    const r = await shell.runAction("enroll", () =>
      invoke("enroll_device_cmd", {
        origin: trimmedOrigin.value,
        userToken: labToken.value.trim(),
        label: DEVICE_LABEL,
        stepUp: "password_totp",
      }),
    );
    if (!r) return;
    labToken.value = "";
    enterApp(r.value, true, null);
  }

  function reloadUsers() {
    savedUsers.value = readUsers(prefs);
  }

  /** Keeps the saved record of the signed-in account current. */
  function rememberCurrentUser() {
    const p = account.value.profile.value;
    if (!p?.identity_id || !shell.enrolled.value) return;
    saveUser(prefs, {
      identity_id: p.identity_id,
      display_name: p.display_name?.trim() || shell.personName.value,
      email: p.primary_email?.trim() || shell.personEmail.value,
      origin: trimmedOrigin.value,
      updated_at: deps.now().toISOString(),
    });
    reloadUsers();
  }

  function currentIdentity(): string | undefined {
    return account.value.profile.value?.identity_id;
  }

  async function snapshotCurrent() {
    const id = currentIdentity();
    if (id) await invoke("identity_snapshot_cmd", { identityId: id }).catch(() => undefined);
  }

  async function signOut() {
    await snapshotCurrent();
    await shell.runAction("sign-out", () => invoke("clear_session"));
    toSignIn(null);
    prefs.remove(KEYS.activeIdentity);
  }

  async function addUser() {
    await snapshotCurrent();
    switchUserOpen.value = false;
    await shell.runAction("sign-out", () => invoke("clear_session"));
    toSignIn(`Sign in to add another Kestrovan user on ${WORDS.thisDevice}.`);
  }

  async function switchTo(user: SavedUser) {
    if (user.identity_id === currentIdentity()) {
      switchUserOpen.value = false;
      return;
    }
    await snapshotCurrent();
    batch(() => {
      busy.value = "switch-user";
      error.value = null;
    });
    try {
      await invoke("identity_activate_cmd", { identityId: user.identity_id });
    } catch (e) {
      // Nothing changed in the core: the current account stays.
      error.value = errText(e);
      busy.value = null;
      return;
    }
    try {
      prefs.set(KEYS.activeIdentity, user.identity_id);
      batch(() => {
        shell.leaveAccount();
        switchUserOpen.value = false;
        if (user.origin.trim() !== "") {
          origin.value = user.origin;
          prefs.set(KEYS.origin, user.origin);
        }
      });
      const b = await invoke("load_session");
      if (b?.device && b.has_device_key && b.has_device_token) {
        if (typeof b.origin === "string" && b.origin.trim() !== "") origin.value = b.origin;
        const name = user.display_name || user.email || "account";
        enterApp(b.device, !!b.has_user_token, `Switched to ${name}.`);
        reloadUsers();
      } else {
        toSignIn("Sign in to restore this account.", true);
      }
    } catch (e) {
      toSignIn(null, true);
      error.value = errText(e);
    } finally {
      busy.value = null;
    }
  }

  async function removeUser(user: SavedUser) {
    const name = user.display_name || user.email || "this account";
    if (!(await deps.confirm(`Remove ${name} from ${WORDS.thisDevice}?`, { destructive: true }))) return;
    await invoke("identity_delete_cmd", { identityId: user.identity_id }).catch(() => undefined);
    removeSavedUser(prefs, user.identity_id);
    reloadUsers();
    if (user.identity_id === currentIdentity()) await signOut();
  }

  function openSwitchUser() {
    reloadUsers();
    switchUserOpen.value = true;
  }

  return {
    labMode,
    oauthWaiting,
    labToken,
    showLabPaste,
    savedUsers,
    bootstrap,
    startOAuth,
    signInAgain,
    cancelOAuth,
    enrollWithToken,
    reloadUsers,
    rememberCurrentUser,
    signOut,
    addUser,
    switchTo,
    removeUser,
    openSwitchUser,
  };
}
