// State and actions of the main window. One store per page; screens read its
// signals and call its actions. The core is reached only through `deps.invoke`,
// so tests run the whole page logic against a fake core.
//
// The store is made of parts by concern: the shell (phase, view, banner, the
// current account), preferences and the rail, session and accounts, the
// account screens' loads, and approvals with the poll. Everything shown of one
// account lives in one `Account` object (see account.ts).

import { computed, effect, signal, untracked } from "@preact/signals";
import { createContext } from "preact";
import { useContext } from "preact/hooks";
import type { EventHandler, EventName, Unlisten } from "../ipc";
import { withAccountSignals } from "./account";
import { createAccountData } from "./accountData";
import { createApprovals } from "./approvals";
import { createPreferences } from "./preferences";
import { createSession } from "./session";
import { createShell } from "./shell";
import { ignore, type ActionOptions, type Deps, type View } from "./types";

export { DEVICE_LABEL } from "./session";
export type { Deps, Done, MeResponse, Phase, Row, View } from "./types";

export function createStore(deps: Deps) {
  const shell = createShell(deps);
  const preferences = createPreferences(deps.prefs, deps.invoke);
  const data = createAccountData(shell);
  const approvals = createApprovals(shell, preferences, data);
  const session = createSession(shell);
  const { account, phase, view, viewEpoch, enrolled, trimmedOrigin, hold } = shell;
  const { quietAfterApprove, approvalMethod } = preferences;

  /** The loads of one view. The profile is not among them: it follows entering
   *  the main view and the user token (below), so opening Profile costs no
   *  extra call and leaves the banner alone. */
  function loadView(v: View, opts: ActionOptions = {}): Promise<unknown> {
    const loads: Promise<unknown>[] = [];
    if (v === "history" || v === "dashboard") loads.push(data.loadHistory(opts));
    if (v === "dashboard") loads.push(data.loadPlugins(opts));
    if (v === "dashboard" || v === "devices") loads.push(data.loadDevices(opts));
    if (v === "policies") loads.push(data.loadPolicies(opts));
    if (v === "connect") loads.push(data.loadRecipe(opts));
    return Promise.all(loads);
  }

  /** Closes the top-most overlay (Escape). */
  function closeTopOverlay() {
    const detail = account.value.activityDetail;
    if (shell.switchUserOpen.value) shell.switchUserOpen.value = false;
    else if (shell.customizeOpen.value) shell.customizeOpen.value = false;
    else if (detail.value) detail.value = null;
  }

  // --- what follows the state while the page lives ------------------------------------
  function start(): () => void {
    const disposers: (() => void)[] = [];
    const active = computed(() => phase.value === "app" && enrolled.value);
    const invoke = deps.invoke;
    void preferences.loadApprovalSettings();

    // Tray origin and quiet window.
    disposers.push(
      effect(() => {
        const o = trimmedOrigin.value;
        if (o !== "") untracked(() => ignore(invoke("tray_set_origin", { origin: o })));
      }),
      effect(() => {
        const minutes = quietAfterApprove.value ? 15 : 0;
        untracked(() => ignore(invoke("tray_set_quiet_after_approve", { minutes })));
      }),
    );

    // The pending list comes from the native watcher, which polls on its own
    // schedule and reports changes as "pending-changed"; the page runs no
    // timer. It fetches the list once when the main view opens for an
    // account, and asks the watcher to poll at once when the window gains
    // focus or becomes visible.
    disposers.push(
      effect(() => {
        const method = approvalMethod.value;
        untracked(() => ignore(invoke("pending_watch_configure", { approvalMethod: method })));
      }),
      effect(() => {
        if (!active.value) return;
        void account.value;
        untracked(() => void approvals.loadPending());
        const now = () => ignore(invoke("pending_watch_now"));
        const onVisible = () => {
          if (deps.doc?.visibilityState === "visible") now();
        };
        deps.win?.addEventListener("focus", now);
        deps.doc?.addEventListener("visibilitychange", onVisible);
        return () => {
          deps.win?.removeEventListener("focus", now);
          deps.doc?.removeEventListener("visibilitychange", onVisible);
        };
      }),
    );

    // Loads that follow the view and the account.
    disposers.push(
      effect(() => {
        if (!active.value) return;
        const v = view.value;
        void viewEpoch.value;
        void account.value;
        untracked(() => void loadView(v, { keepBanner: hold.banner }));
      }),
      effect(() => {
        if (!active.value || !account.value.hasUserToken.value) return;
        untracked(() => void data.loadProfile({ keepBanner: hold.banner }));
      }),
      effect(() => {
        const p = account.value.profile.value;
        void p?.identity_id;
        void p?.display_name;
        void p?.primary_email;
        void account.value.enrollment.value;
        void trimmedOrigin.value;
        untracked(session.rememberCurrentUser);
      }),
    );

    // Events from the watcher, the tray and the toast window, for the life of the page.
    let stopped = false;
    const unlisteners: Unlisten[] = [];
    const register = <E extends EventName>(name: E, handler: EventHandler<E>, then?: () => void) =>
      deps
        .listen(name, handler)
        .then((un) => {
          if (stopped) return un();
          unlisteners.push(un);
          then?.();
        })
        .catch(() => undefined);
    // The watcher reports only changes, and its first report may come before
    // the page listens or is enrolled: once both hold, the page asks for the
    // current state (the session may have been refused before start).
    const listening = signal(false);
    disposers.push(
      effect(() => {
        if (!active.value || !listening.value) return;
        void account.value;
        untracked(() => ignore(invoke("pending_watch_now")));
      }),
    );
    register(
      "pending-changed",
      (p) => approvals.onPendingChanged(p),
      () => (listening.value = true),
    );
    register("tray-verdict", (p) => void approvals.onTrayVerdict(p));
    register("approval-toast-done", () => void approvals.refreshPending({ keepBanner: true, background: true }));
    register("approval-toast-open-inbox", (p) => approvals.onToastOpenInbox(p));

    return () => {
      stopped = true;
      disposers.forEach((d) => d());
      unlisteners.forEach((u) => u());
    };
  }

  const store = {
    deps,
    // shell
    phase,
    view,
    account,
    origin: shell.origin,
    busy: shell.busy,
    error: shell.error,
    note: shell.note,
    watch: shell.watch,
    switchUserOpen: shell.switchUserOpen,
    customizeOpen: shell.customizeOpen,
    enrolled,
    trimmedOrigin,
    personName: shell.personName,
    personEmail: shell.personEmail,
    identityId: shell.identityId,
    knownRequestIds: () => account.value.knownRequestIds,
    runAction: shell.runAction,
    setError: shell.setError,
    setNote: shell.setNote,
    setView: shell.setView,
    /** Runs the current view's loads again; resolves when they are done. */
    reloadView: () => loadView(view.value),
    closeTopOverlay,
    start,
    ...preferences,
    ...data,
    ...approvals,
    labMode: session.labMode,
    oauthWaiting: session.oauthWaiting,
    labToken: session.labToken,
    showLabPaste: session.showLabPaste,
    savedUsers: session.savedUsers,
    bootstrap: session.bootstrap,
    startOAuth: session.startOAuth,
    signInAgain: session.signInAgain,
    cancelOAuth: session.cancelOAuth,
    enrollWithToken: session.enrollWithToken,
    reloadUsers: session.reloadUsers,
    signOut: session.signOut,
    addUser: session.addUser,
    switchTo: session.switchTo,
    removeUser: session.removeUser,
    openSwitchUser: session.openSwitchUser,
  };
  // `s.history`, `s.pending`, … always name the current account's signals.
  return withAccountSignals(store, account);
}

export type AppStore = ReturnType<typeof createStore>;

export const StoreContext = createContext<AppStore | null>(null);

export function useStore(): AppStore {
  const s = useContext(StoreContext);
  if (!s) throw new Error("useStore outside StoreContext");
  return s;
}
