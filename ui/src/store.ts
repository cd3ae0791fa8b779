// State and actions of the main window. One store per page; screens read its
// signals and call its actions. The core is reached only through `deps.invoke`,
// so tests run the whole page logic against a fake core.

import { batch, computed, effect, signal, untracked, type Signal } from "@preact/signals";
import { createContext } from "preact";
import { useContext } from "preact/hooks";
import { riskLabel, shortId, summaryLine, toolLine, type PendingItem } from "./lib/helpers";
import {
  KEYS,
  RAIL_DEFAULT,
  readLabMode,
  readMethod,
  readOrigin,
  readQuiet,
  readRail,
  readUsers,
  removeUser as removeSavedUser,
  saveUser,
  storeRail,
  type ApprovalMethod,
  type SavedUser,
  type Store as Prefs,
} from "./lib/prefs";
import {
  detailQuietMinutes,
  itemVerdictArgs,
  trayQuietMinutes,
  trayToolText,
  trayVerdictArgs,
  usableNonce,
  verdictNote,
  type Decision,
  type Enrollment,
  type TrayVerdict,
  type VerdictAck,
} from "./lib/verdict";
import type { CommandName, EventHandler, Invoke, Unlisten } from "./ipc";

export type Phase = "boot" | "enroll" | "app";
export type View = "dashboard" | "approvals" | "history" | "connect" | "devices" | "policies" | "profile";
export type Row = Record<string, any>;

export interface MeResponse {
  identity_id: string;
  display_name: string | null;
  primary_email: string;
  avatar_rel?: string;
  locale?: string;
  timezone?: string;
  profile_id: string | null;
  approval_method: string;
  auth: any;
}

export interface Deps {
  invoke: Invoke;
  listen: (event: string, handler: EventHandler) => Promise<Unlisten>;
  prefs: Prefs;
  /** The window's standard confirmation dialog. */
  confirm: (message: string) => boolean;
  now: () => Date;
  /** The page address's query, for the lab switch. */
  search: string;
  /** Focus and visibility sources for the poll. */
  win?: Pick<Window, "addEventListener" | "removeEventListener">;
  doc?: Pick<Document, "addEventListener" | "removeEventListener" | "visibilityState">;
  /** Resolves once the latest state is on screen (after the next paint). */
  painted?: () => Promise<void>;
}

/** Result of a wrapped call: the value on success, null after a failure. */
export type Done<T> = { value: T } | null;

export const POLL_BUSY_MS = 2500;
export const POLL_IDLE_MS = 8000;
export const DEVICE_LABEL = "Kestrovan Desktop";

function errText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

export function createStore(deps: Deps) {
  const { invoke, prefs } = deps;
  const rail = readRail(prefs);

  // --- shell state -------------------------------------------------------
  const phase = signal<Phase>("boot");
  const view = signal<View>("dashboard");
  /** Bumped when a view is (re-)entered by an action, so its loads run again. */
  const viewEpoch = signal(0);
  const enrollment = signal<Enrollment | null>(null);
  const hasUserToken = signal(false);
  const origin = signal(readOrigin(prefs));
  const profile = signal<MeResponse | null>(null);
  const busy = signal<string | null>(null);
  const error = signal<string | null>(null);
  const note = signal<string | null>(null);
  const pending = signal<PendingItem[]>([]);
  const selected = signal<PendingItem | null>(null);
  let knownRequestIds: Set<string> | null = null;
  const railCollapsed = signal(rail.collapsed);
  const railWidth = signal(rail.width);
  const resizing = signal(false);
  const switchUserOpen = signal(false);
  const customizeOpen = signal(false);
  const activityDetail = signal<Row | null>(null);

  // --- approvals -----------------------------------------------------------
  const approvalMethod = signal<ApprovalMethod>(readMethod(prefs));
  const quietAfterApprove = signal(readQuiet(prefs));
  const detailRemember = signal(false);
  const detailQuiet = signal(0);

  // --- sign-in and users -------------------------------------------------------
  const labMode = readLabMode(prefs, deps.search);
  const oauthWaiting = signal(false);
  const labToken = signal("");
  const showLabPaste = signal(false);
  const savedUsers = signal<SavedUser[]>(readUsers(prefs));

  // --- account screens (profile, devices, policies, history, connect, dashboard) ---
  const history = signal<Row[]>([]);
  const devices = signal<Row[]>([]);
  const policies = signal<Row[]>([]);
  const plugins = signal<Row[]>([]);
  const recipe = signal<Row | null>(null);
  const connectResults = signal<Row[]>([]);
  const historyFilter = signal<"all" | "approvals" | "refusals" | "writes">("all");
  const historySearch = signal("");
  const displayNameField = signal("");
  const currentPassword = signal("");
  const newPassword = signal("");
  const totpSecret = signal<string | null>(null);
  const totpUrl = signal<string | null>(null);

  // --- derived -------------------------------------------------------------------
  const enrolled = computed(() => !!enrollment.value && !!enrollment.value.device_id);
  const trimmedOrigin = computed(() => origin.value.trim());
  const personName = computed(() => profile.value?.display_name?.trim() || "Account");
  const personEmail = computed(() => profile.value?.primary_email?.trim() ?? "");
  const identityId = computed(() => profile.value?.identity_id || enrollment.value?.identity_id || "user");
  const hasPending = computed(() => pending.value.length > 0);

  /** Set while an action enters the main view: its first poll and loads keep the banner. */
  let holdBanner = false;

  // --- wrapped calls -------------------------------------------------------------
  async function runAction<T>(
    key: string,
    call: () => Promise<T>,
    opts: { keepBanner?: boolean } = {},
  ): Promise<Done<T>> {
    batch(() => {
      busy.value = key;
      if (!opts.keepBanner && !holdBanner) {
        error.value = null;
        note.value = null;
      }
    });
    try {
      return { value: await call() };
    } catch (e) {
      error.value = errText(e);
      return null;
    } finally {
      busy.value = null;
    }
  }

  function setError(text: string | null) {
    error.value = text;
  }
  function setNote(text: string | null) {
    note.value = text;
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

  function ignore(p: Promise<unknown>) {
    p.catch(() => undefined);
  }

  // --- pending poll ------------------------------------------------------------------
  function toastPayload(item: PendingItem, extraCount: number) {
    const en = enrollment.value!;
    return {
      item,
      extraCount,
      origin: trimmedOrigin.value,
      deviceId: en.device_id,
      profileId: en.profile_id ?? "",
      hostInstance: en.host_instance ?? "",
      approvalMethod: approvalMethod.value,
      quietMinutes: quietAfterApprove.value ? 15 : 0,
    };
  }

  async function refreshPending(opts: { keepBanner?: boolean } = {}): Promise<void> {
    if (!enrolled.value) return;
    const r = await runAction("pending", () => invoke("list_pending", { origin: trimmedOrigin.value }), opts);
    if (!r) return;
    const items: PendingItem[] = Array.isArray(r.value?.items) ? r.value.items : [];
    const ids = new Set(items.map((i) => i.request_id));
    let fresh: PendingItem[] = [];
    if (knownRequestIds === null) {
      knownRequestIds = ids;
    } else {
      const known = knownRequestIds;
      fresh = items.filter((i) => !known.has(i.request_id));
      knownRequestIds = ids;
    }
    batch(() => {
      pending.value = items;
      const sel = selected.value;
      if (sel && !ids.has(sel.request_id)) {
        selected.value = null;
        note.value = `Request ${shortId(sel.request_id)} left the queue (decided or expired on this account).`;
      }
    });
    ignore(invoke("tray_set_pending_count", { count: items.length }));
    ignore(invoke("tray_set_pending_items", { items }));
    if (fresh.length > 0 && enrollment.value) {
      invoke("approval_toast_show", { payload: toastPayload(fresh[0], fresh.length - 1) }).catch((e) =>
        console.error("approval toast failed", e),
      );
    }
  }

  // --- loads -------------------------------------------------------------------------------
  async function loadProfile(opts: { keepBanner?: boolean } = {}) {
    if (!hasUserToken.value) return;
    const r = await runAction<MeResponse>("me", () => invoke("user_me"), opts);
    if (r) {
      batch(() => {
        profile.value = r.value;
        displayNameField.value = r.value?.display_name ?? "";
      });
    }
  }
  async function loadItems(key: string, cmd: CommandName, target: Signal<Row[]>, opts: { keepBanner?: boolean } = {}) {
    if (!hasUserToken.value) return;
    const r = await runAction(key, () => invoke(cmd), opts);
    if (r && Array.isArray(r.value?.items)) target.value = r.value.items;
  }
  const loadHistory = (o?: { keepBanner?: boolean }) => loadItems("history", "user_activity", history, o);
  const loadDevices = (o?: { keepBanner?: boolean }) => loadItems("devices", "user_devices", devices, o);
  const loadPolicies = (o?: { keepBanner?: boolean }) => loadItems("policies", "user_policies", policies, o);
  const loadPlugins = (o?: { keepBanner?: boolean }) => loadItems("plugins", "user_plugins", plugins, o);
  async function loadRecipe(o?: { keepBanner?: boolean }): Promise<Row | null> {
    const r = await runAction("connect-recipe", () => invoke("connect_recipe_cmd"), o);
    if (r && r.value) recipe.value = r.value;
    return r ? r.value : null;
  }

  // --- local confirmation and verdicts ----------------------------------------------
  async function confirmApproval(confirmText: string, reason: string): Promise<boolean> {
    const method = approvalMethod.value;
    if (method === "simple") return true;
    if (method === "confirm") return deps.confirm(confirmText);
    try {
      await invoke("local_biometric_confirm", { reason });
      return true;
    } catch (e) {
      const msg = errText(e);
      if (msg.includes("biometric_denied")) note.value = "Biometric cancelled. Approval not sent.";
      else error.value = msg;
      return false;
    }
  }

  /** A decision from the approvals detail. Resolves true when the core accepted it. */
  async function decide(item: PendingItem, decision: Decision): Promise<boolean> {
    const en = enrollment.value;
    if (!en || !en.device_id) return false;
    if (usableNonce(item) === null) {
      error.value = "Pending item missing payload.nonce.";
      return false;
    }
    if (decision === "approved") {
      const risk = riskLabel(item);
      const tool = toolLine(item);
      const ok = await confirmApproval(
        `Approve this Kestrovan action?\n\n${risk} · ${tool}\n${summaryLine(item)}`,
        `confirm Kestrovan approval (${risk}: ${tool})`,
      );
      if (!ok) return false;
    }
    const quiet = detailQuietMinutes(decision, detailQuiet.value, quietAfterApprove.value);
    const remember = decision === "approved" && detailRemember.value;
    const args = itemVerdictArgs(
      item,
      { origin: trimmedOrigin.value, deviceId: en.device_id, profileId: en.profile_id, hostInstance: en.host_instance },
      decision,
      remember,
      quiet,
    );
    const r = await runAction<VerdictAck>(`verdict-${item.request_id}`, () => invoke("submit_verdict_cmd", args));
    if (!r) return false;
    batch(() => {
      note.value = verdictNote(r.value, remember, quiet);
      selected.value = null;
    });
    await refreshPending({ keepBanner: true });
    if (remember) await loadPolicies({ keepBanner: true });
    return true;
  }

  async function onTrayVerdict(ev: TrayVerdict | null | undefined) {
    const en = enrollment.value;
    if (!ev || typeof ev !== "object" || !en || !en.device_id) return;
    const decision: Decision = ev.decision === "denied" ? "denied" : "approved";
    const quiet = trayQuietMinutes(decision, ev.quietMinutes, quietAfterApprove.value);
    if (decision === "approved") {
      const tool = trayToolText(ev);
      const ok = await confirmApproval(
        `Approve this Kestrovan action?\n\n${tool}`,
        `confirm Kestrovan approval (${tool})`,
      );
      if (!ok) return;
    }
    const args = trayVerdictArgs(ev, { origin: trimmedOrigin.value, enrollment: en }, decision, quiet);
    const r = await runAction<VerdictAck>(`tray-${ev.requestId}`, () => invoke("submit_verdict_cmd", args));
    if (!r) return;
    note.value = verdictNote(r.value, false, quiet);
    void refreshPending({ keepBanner: true });
  }

  function onToastOpenInbox(ev: { requestId?: string } | null | undefined) {
    batch(() => {
      setView("approvals");
      const id = ev?.requestId;
      if (!id) return;
      if (selected.value?.request_id === id) return;
      const match = pending.value.find((p) => p.request_id === id);
      if (match) openRequest(match);
    });
  }

  function openRequest(item: PendingItem | null) {
    batch(() => {
      if (item && item.request_id !== selected.value?.request_id) {
        detailRemember.value = false;
        detailQuiet.value = 0;
      }
      selected.value = item;
    });
  }

  function setMethod(m: ApprovalMethod) {
    approvalMethod.value = m;
    prefs.set(KEYS.approvalMethod, m);
  }
  function setQuiet(on: boolean) {
    quietAfterApprove.value = on;
    prefs.set(KEYS.quietAfterApprove, on ? "1" : "0");
  }

  // --- rail -----------------------------------------------------------------------------
  function toggleRail() {
    if (railCollapsed.value) {
      const w = Math.max(railWidth.value, RAIL_DEFAULT);
      batch(() => {
        railCollapsed.value = false;
        railWidth.value = w;
      });
      storeRail(prefs, false, w);
    } else {
      railCollapsed.value = true;
      prefs.set(KEYS.railCollapsed, "1");
    }
  }
  function endRailDrag() {
    resizing.value = false;
    storeRail(prefs, railCollapsed.value, railWidth.value);
  }

  // --- session, sign-in and users ------------------------------------------------------
  function storeOrigin() {
    prefs.set(KEYS.origin, trimmedOrigin.value);
  }

  /** Enters the main view after an action; its first poll and loads keep the banner. */
  function enterApp(en: Enrollment, userToken: boolean, message: string | null) {
    holdBanner = true;
    try {
      batch(() => {
        enrollment.value = en;
        hasUserToken.value = userToken;
        if (message !== null) note.value = message;
        phase.value = "app";
        enterView("dashboard");
      });
    } finally {
      holdBanner = false;
    }
  }

  async function bootstrap() {
    try {
      const b = await invoke("load_session");
      if (typeof b?.origin === "string" && b.origin.trim() !== "") {
        origin.value = b.origin;
        prefs.set(KEYS.origin, b.origin);
      }
      hasUserToken.value = !!b?.has_user_token;
      if (b?.device && b.has_device_key && b.has_device_token) {
        batch(() => {
          enrollment.value = b.device;
          phase.value = "app";
          view.value = "dashboard";
        });
      } else {
        phase.value = "enroll";
      }
    } catch {
      phase.value = "enroll";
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
      await invoke("oauth_start_cmd", { origin: trimmedOrigin.value });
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
    const r = await runAction("enroll", () =>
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
    const p = profile.value;
    if (!p?.identity_id || !enrolled.value) return;
    saveUser(prefs, {
      identity_id: p.identity_id,
      display_name: p.display_name?.trim() || personName.value,
      email: p.primary_email?.trim() || personEmail.value,
      origin: trimmedOrigin.value,
      updated_at: deps.now().toISOString(),
    });
    reloadUsers();
  }

  async function snapshotCurrent() {
    const id = profile.value?.identity_id;
    if (id) await invoke("identity_snapshot_cmd", { identityId: id }).catch(() => undefined);
  }

  /** Forgets everything shown of the account that is being left. */
  function dropAccountState() {
    batch(() => {
      enrollment.value = null;
      hasUserToken.value = false;
      pending.value = [];
      profile.value = null;
      selected.value = null;
      totpSecret.value = null;
      totpUrl.value = null;
      currentPassword.value = "";
      newPassword.value = "";
    });
    knownRequestIds = null;
    ignore(invoke("tray_set_pending_count", { count: 0 }));
    ignore(invoke("tray_set_pending_items", { items: [] }));
    ignore(invoke("approval_toast_hide"));
  }

  async function signOut() {
    await snapshotCurrent();
    await runAction("sign-out", () => invoke("clear_session"));
    batch(() => {
      dropAccountState();
      history.value = [];
      devices.value = [];
      plugins.value = [];
      activityDetail.value = null;
      setView("dashboard");
      phase.value = "enroll";
    });
    prefs.remove(KEYS.activeIdentity);
  }

  async function addUser() {
    await snapshotCurrent();
    switchUserOpen.value = false;
    await runAction("sign-out", () => invoke("clear_session"));
    batch(() => {
      dropAccountState();
      phase.value = "enroll";
      note.value = "Sign in to add another Kestrovan user on this Mac.";
    });
  }

  async function switchTo(user: SavedUser) {
    if (user.identity_id === profile.value?.identity_id) {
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
      prefs.set(KEYS.activeIdentity, user.identity_id);
      batch(() => {
        if (user.origin.trim() !== "") {
          origin.value = user.origin;
          prefs.set(KEYS.origin, user.origin);
        }
        profile.value = null;
        totpSecret.value = null;
        totpUrl.value = null;
        currentPassword.value = "";
        newPassword.value = "";
      });
      const b = await invoke("load_session");
      if (b?.device && b.has_device_key && b.has_device_token) {
        const hadToken = hasUserToken.value;
        if (typeof b.origin === "string" && b.origin.trim() !== "") origin.value = b.origin;
        knownRequestIds = null;
        const name = user.display_name || user.email || "account";
        enterApp(b.device, !!b.has_user_token, `Switched to ${name}.`);
        switchUserOpen.value = false;
        reloadUsers();
        // A token that was already present does not re-trigger the profile load by itself.
        if (hadToken && b.has_user_token) void loadProfile({ keepBanner: true });
      } else {
        batch(() => {
          enrollment.value = null;
          hasUserToken.value = false;
          phase.value = "enroll";
          switchUserOpen.value = false;
          note.value = "Sign in to restore this account.";
        });
      }
    } catch (e) {
      error.value = errText(e);
    } finally {
      busy.value = null;
    }
  }

  async function removeUser(user: SavedUser) {
    const name = user.display_name || user.email || "this account";
    if (!deps.confirm(`Remove ${name} from this Mac?`)) return;
    await invoke("identity_delete_cmd", { identityId: user.identity_id }).catch(() => undefined);
    removeSavedUser(prefs, user.identity_id);
    reloadUsers();
    if (user.identity_id === profile.value?.identity_id) await signOut();
  }

  function openSwitchUser() {
    reloadUsers();
    switchUserOpen.value = true;
  }

  /** Closes the top-most overlay (Escape). */
  function closeTopOverlay() {
    if (switchUserOpen.value) switchUserOpen.value = false;
    else if (customizeOpen.value) customizeOpen.value = false;
    else if (activityDetail.value) activityDetail.value = null;
  }

  // --- what follows the state while the page lives ------------------------------------
  function start(): () => void {
    const disposers: (() => void)[] = [];
    const active = computed(() => phase.value === "app" && enrolled.value);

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

    // The pending poll: at once, then every 2.5 s with requests or 8 s without,
    // plus on focus and when the page becomes visible.
    disposers.push(
      effect(() => {
        if (!active.value) return;
        const period = hasPending.value ? POLL_BUSY_MS : POLL_IDLE_MS;
        void enrollment.value;
        void trimmedOrigin.value;
        void approvalMethod.value;
        void quietAfterApprove.value;
        const poll = () => void refreshPending();
        // The immediate poll of a rebuilt schedule follows a state change, most
        // often a verdict that emptied the list: it keeps that verdict's note.
        untracked(() => void refreshPending({ keepBanner: true }));
        const timer = setInterval(poll, period);
        const onVisible = () => {
          if (deps.doc?.visibilityState === "visible") poll();
        };
        deps.win?.addEventListener("focus", poll);
        deps.doc?.addEventListener("visibilitychange", onVisible);
        return () => {
          clearInterval(timer);
          deps.win?.removeEventListener("focus", poll);
          deps.doc?.removeEventListener("visibilitychange", onVisible);
        };
      }),
    );

    // Loads that follow the view and the session.
    disposers.push(
      effect(() => {
        if (!active.value) return;
        const v = view.value;
        void viewEpoch.value;
        untracked(() => {
          const keepBanner = holdBanner;
          if (v === "history" || v === "dashboard") void loadHistory({ keepBanner });
          if (v === "dashboard") void loadPlugins({ keepBanner });
          if (v === "dashboard" || v === "devices") void loadDevices({ keepBanner });
          if (v === "policies") void loadPolicies({ keepBanner });
          if (v === "connect") void loadRecipe({ keepBanner });
        });
      }),
      effect(() => {
        if (!active.value || !hasUserToken.value) return;
        untracked(() => void loadProfile({ keepBanner: holdBanner }));
      }),
      effect(() => {
        const p = profile.value;
        void p?.identity_id;
        void p?.display_name;
        void p?.primary_email;
        void enrollment.value;
        void trimmedOrigin.value;
        untracked(rememberCurrentUser);
      }),
    );

    // Events from the tray and the toast window, for the life of the page.
    let stopped = false;
    const unlisteners: Unlisten[] = [];
    const register = (name: string, handler: EventHandler) =>
      deps
        .listen(name, handler)
        .then((un) => (stopped ? un() : unlisteners.push(un)))
        .catch(() => undefined);
    register("tray-verdict", (p) => void onTrayVerdict(p));
    register("approval-toast-done", () => void refreshPending({ keepBanner: true }));
    register("approval-toast-open-inbox", (p) => onToastOpenInbox(p));

    return () => {
      stopped = true;
      disposers.forEach((d) => d());
      unlisteners.forEach((u) => u());
    };
  }

  return {
    deps,
    // state
    phase,
    view,
    enrollment,
    hasUserToken,
    origin,
    profile,
    busy,
    error,
    note,
    pending,
    selected,
    railCollapsed,
    railWidth,
    resizing,
    switchUserOpen,
    customizeOpen,
    activityDetail,
    approvalMethod,
    quietAfterApprove,
    detailRemember,
    detailQuiet,
    labMode,
    oauthWaiting,
    labToken,
    showLabPaste,
    savedUsers,
    history,
    devices,
    policies,
    plugins,
    recipe,
    connectResults,
    historyFilter,
    historySearch,
    displayNameField,
    currentPassword,
    newPassword,
    totpSecret,
    totpUrl,
    // derived
    enrolled,
    trimmedOrigin,
    personName,
    personEmail,
    identityId,
    knownRequestIds: () => knownRequestIds,
    // actions
    runAction,
    setError,
    setNote,
    setView,
    refreshPending,
    loadProfile,
    loadHistory,
    loadDevices,
    loadPolicies,
    loadPlugins,
    loadRecipe,
    decide,
    onTrayVerdict,
    onToastOpenInbox,
    openRequest,
    setMethod,
    setQuiet,
    toggleRail,
    endRailDrag,
    bootstrap,
    startOAuth,
    cancelOAuth,
    enrollWithToken,
    reloadUsers,
    switchTo,
    removeUser,
    addUser,
    signOut,
    openSwitchUser,
    closeTopOverlay,
    start,
  };
}

export type AppStore = ReturnType<typeof createStore>;

export const StoreContext = createContext<AppStore | null>(null);

export function useStore(): AppStore {
  const s = useContext(StoreContext);
  if (!s) throw new Error("useStore outside StoreContext");
  return s;
}
