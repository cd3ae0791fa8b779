// The frame every part of the store shares: phase and view, the current
// account, the busy marker and the banner, and the wrapped call.

import { batch, computed, signal } from "@preact/signals";
import { readOrigin } from "../lib/prefs";
import type { Enrollment } from "../lib/verdict";
import { createAccount } from "./account";
import { errText, type ActionOptions, type Deps, type Done, type Phase, type View } from "./types";

import type { WatchStatus } from "../records";

export type { WatchStatus } from "../records";

export const WATCH_ONLINE: WatchStatus = { state: "online", message: null, detail: null, retryInSeconds: null };

export function createShell(deps: Deps) {
  const phase = signal<Phase>("boot");
  const view = signal<View>("dashboard");
  /** Bumped when a view is (re-)entered by an action, so its loads run again. */
  const viewEpoch = signal(0);
  const account = signal(createAccount());
  const origin = signal(readOrigin(deps.prefs));
  const busy = signal<string | null>(null);
  const error = signal<string | null>(null);
  const note = signal<string | null>(null);
  /** The pending watcher's state; drawn in its own banner, apart from the actions' one. */
  const watch = signal<WatchStatus>(WATCH_ONLINE);
  const switchUserOpen = signal(false);
  const customizeOpen = signal(false);

  const enrolled = computed(() => !!account.value.enrollment.value?.device_id);
  const trimmedOrigin = computed(() => origin.value.trim());
  const profile = computed(() => account.value.profile.value);
  const personName = computed(() => profile.value?.display_name?.trim() || "Account");
  const personEmail = computed(() => profile.value?.primary_email?.trim() ?? "");
  const identityId = computed(
    () => profile.value?.identity_id || account.value.enrollment.value?.identity_id || "user",
  );

  /** Set while an action enters the main view: its first poll and loads keep the banner. */
  const hold = { banner: false };

  /**
   * Runs one call to the core: marks the page busy, clears the banner, and
   * shows a failure in the banner. An answer for an account that was left
   * meanwhile counts as nothing: it resolves null and shows nothing.
   *
   * The banner belongs to what the user did: only a call the user asked for
   * clears it, so an error stays until the user acts again. Work in the
   * background neither clears it nor shows its failures there (the pending
   * watcher has a banner of its own).
   */
  async function runAction<T>(key: string, call: () => Promise<T>, opts: ActionOptions = {}): Promise<Done<T>> {
    const acct = account.value;
    batch(() => {
      if (!opts.background) busy.value = key;
      if (!opts.keepBanner && !opts.background && !hold.banner) {
        error.value = null;
        note.value = null;
      }
    });
    try {
      const value = await call();
      return account.value === acct ? { value } : null;
    } catch (e) {
      if (account.value === acct && !opts.background) error.value = errText(e);
      return null;
    } finally {
      if (!opts.background) busy.value = null;
    }
  }

  function setView(v: View) {
    view.value = v;
    if (v !== "approvals") customizeOpen.value = false;
  }
  /** Enters a view and re-runs its loads even when it is already shown. */
  function enterView(v: View) {
    batch(() => {
      setView(v);
      viewEpoch.value++;
    });
  }

  /** Starts a new account: what the window showed of the previous one is gone. */
  function replaceAccount(en: Enrollment | null, hasUserToken: boolean) {
    batch(() => {
      account.value = createAccount(en, hasUserToken);
      watch.value = WATCH_ONLINE;
    });
  }

  /**
   * Leaves the current account. The native side empties the tray, the toast
   * and the notifications itself when the session ends or changes.
   */
  function leaveAccount() {
    replaceAccount(null, false);
  }

  return {
    deps,
    phase,
    view,
    viewEpoch,
    account,
    origin,
    busy,
    error,
    note,
    watch,
    switchUserOpen,
    customizeOpen,
    enrolled,
    trimmedOrigin,
    personName,
    personEmail,
    identityId,
    hold,
    runAction,
    setView,
    enterView,
    replaceAccount,
    leaveAccount,
    setError: (text: string | null) => void (error.value = text),
    setNote: (text: string | null) => void (note.value = text),
  };
}

export type Shell = ReturnType<typeof createShell>;
