// Approvals: the pending list the native watcher reports, the explicit
// refresh, and verdicts from the detail, the tray and the toast. The watcher
// polls the broker and feeds the tray, the toast and the notifications itself;
// the page only shows what it is told.

import { batch } from "@preact/signals";
import { brokerNow, setServerOffset } from "../lib/clock";
import {
  approvalPrompt,
  BIOMETRIC_CANCELLED_TEXT,
  isBiometricRefusal,
  itemPrompt,
  runDecision,
  type DecisionOutcome,
  type VerdictArgs,
} from "../lib/decision";
import { requestContext, shortId, summaryLine, type PendingItem } from "../lib/request";
import {
  detailQuietMinutes,
  itemVerdictArgs,
  trayQuietMinutes,
  trayToolText,
  trayVerdictArgs,
  usableNonce,
  verdictNote,
  type Decision,
  type TrayVerdict,
  type VerdictAck,
} from "../lib/verdict";
import type { Account } from "./account";
import type { AccountData } from "./accountData";
import type { Preferences } from "./preferences";
import type { PendingChanged } from "../records";
import type { Shell } from "./shell";
import type { ActionOptions } from "./types";

/**
 * Whether two JSON values are equal, object members compared by name in any
 * order. It walks both values and builds nothing, so an unchanged poll answer
 * leaves no garbage behind for the page's collector.
 */
export function sameJson(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  if (Array.isArray(a)) {
    if (!Array.isArray(b) || a.length !== b.length) return false;
    for (let i = 0; i < a.length; i++) if (!sameJson(a[i], b[i])) return false;
    return true;
  }
  if (Array.isArray(b)) return false;
  const x = a as Record<string, unknown>;
  const y = b as Record<string, unknown>;
  let count = 0;
  for (const k in x) {
    if (!Object.hasOwn(x, k)) continue;
    if (!Object.hasOwn(y, k) || !sameJson(x[k], y[k])) return false;
    count++;
  }
  for (const k in y) if (Object.hasOwn(y, k)) count--;
  return count === 0;
}

export type { PendingChanged } from "../records";

export function createApprovals(shell: Shell, prefs: Preferences, data: AccountData) {
  const { account, deps, runAction, error, note, trimmedOrigin, enrolled, watch } = shell;
  const { invoke } = deps;
  const { approvalMethod, quietAfterApprove } = prefs;
  // How many notes of lost answers the watcher has sent.
  let lostNamed = 0;

  /**
   * Takes a pending list into the account that asked. An answer equal to the
   * last one changes nothing, so it publishes nothing for the page to render.
   * The shell's answers list object members in no fixed order, so `sameJson`
   * ignores it. The tray, the toast and the notifications are the watcher's.
   */
  function takeAnswer(acct: Account, items: PendingItem[]) {
    if (acct.lastAnswer !== null && sameJson(items, acct.lastAnswer)) return;
    acct.lastAnswer = items;
    const ids = new Set(items.map((i) => i.request_id));
    const known = acct.knownRequestIds;
    const fresh = known === null ? [] : items.filter((i) => !known.has(i.request_id));
    acct.knownRequestIds = ids;
    batch(() => {
      acct.pending.value = items;
      const sel = acct.selected.value;
      if (sel && !ids.has(sel.request_id)) {
        acct.selected.value = null;
        // A refused or ended session empties the list; the request did not leave.
        const state = watch.value?.state;
        if (state !== "revoked" && state !== "signed-out")
          note.value = `Request ${shortId(sel.request_id)} left the queue (decided or expired on this account).`;
      }
    });
    if (fresh.length > 0) {
      const more = fresh.length > 1 ? ` and ${fresh.length - 1} more` : "";
      acct.announcement.value = { text: `New approval request: ${summaryLine(fresh[0])}${more}.` };
    }
  }

  /** Fetches the list for `acct`; at most one fetch is in flight per account. */
  function startPoll(acct: Account): Promise<void> {
    const sent = Date.now();
    const poll = invoke("list_pending", { origin: trimmedOrigin.value })
      .then((r) => {
        // The broker's clock, as the watcher measures it: its time against
        // the middle of the round trip.
        const at = typeof r?.server_time === "string" ? Date.parse(r.server_time) : NaN;
        if (Number.isFinite(at)) setServerOffset(Math.round(at - (sent + Date.now()) / 2));
        takeAnswer(acct, Array.isArray(r?.items) ? r.items : []);
      })
      .finally(() => {
        acct.poll = null;
      });
    acct.poll = poll;
    return poll;
  }

  /**
   * The pending list. Work the user did not ask for (after a verdict, a toast
   * decision) only asks the native watcher to poll now; its answer comes as
   * a "pending-changed" event when something changed. A refresh the user
   * asks for fetches the list itself and shows a failure in the banner; at
   * most one such request is in flight, a second one joins it.
   */
  async function refreshPending(opts: ActionOptions = {}): Promise<void> {
    if (!enrolled.value) return;
    if (opts.background) {
      await invoke("pending_watch_now").catch(() => undefined);
      return;
    }
    const acct = account.value;
    await runAction("pending", () => acct.poll ?? startPoll(acct), { keepBanner: opts.keepBanner });
  }

  /** The list when the main view opens; a failure shows in the watcher's banner, not here. */
  function loadPending(): Promise<void> {
    const acct = account.value;
    return (acct.poll ?? startPoll(acct)).catch(() => undefined);
  }

  /**
   * The watcher's report: the list, its state (online, offline, revoked, …),
   * the broker's clock offset, and verdicts whose answer was lost and whose
   * request has left the queue since.
   */
  function onPendingChanged(ev: PendingChanged | null | undefined) {
    if (!ev || typeof ev !== "object") return;
    // The broker's clock first: everything below is judged on it.
    if (typeof ev.serverOffsetMs === "number") setServerOffset(ev.serverOffsetMs);
    const acct = account.value;
    if (!enrolled.value) return;
    batch(() => {
      if (ev.status && typeof ev.status === "object") watch.value = ev.status;
      if (Array.isArray(ev.items)) takeAnswer(acct, ev.items);
      const settled = Array.isArray(ev.settled) ? ev.settled.filter((t) => typeof t === "string") : [];
      // The lost answer's error is explained now: the note replaces it.
      if (settled.length > 0) {
        error.value = null;
        note.value = settled.join(" ");
        lostNamed++;
      }
    });
  }

  /**
   * Sends a verdict. The page may hear the watcher name its lost answer
   * before the verdict's own failure (a reply settles in a later task than
   * an event): then the note stays and the failure it explains does not
   * cover it.
   */
  async function submitVerdict(key: string, args: VerdictArgs) {
    const before = lostNamed;
    const done = await runAction<VerdictAck>(key, () => invoke("submit_verdict_cmd", args));
    if (!done && lostNamed !== before && note.value?.includes(`of ${shortId(args.requestId)} may have been recorded`)) {
      error.value = null;
    }
    // The core asked for system authentication and the user said no.
    if (!done && error.value !== null && isBiometricRefusal(error.value)) {
      batch(() => {
        error.value = null;
        note.value = BIOMETRIC_CANCELLED_TEXT;
      });
    }
    return done;
  }

  /** Shows where a decision stopped: a note, an error, or nothing after a plain Cancel. */
  function showStop(out: DecisionOutcome) {
    if (out.kind !== "stopped") return;
    if (out.error !== undefined) error.value = out.error;
    else if (out.cancelled === "biometric") note.value = BIOMETRIC_CANCELLED_TEXT;
  }

  const decisionEnv = {
    invoke: (cmd: "local_biometric_confirm", args: { reason: string }) => invoke(cmd, args),
    methodFor: async (requestId: string) => String(await invoke("approval_method_for", { requestId })),
    confirm: (message: string) => deps.confirm(message),
    now: brokerNow,
  };

  /**
   * A decision from the approvals detail. `drawnId` is the request the detail
   * showed when the user acted: the decision is refused when the open request
   * is another by then. Resolves true when the core accepted it.
   */
  async function decide(item: PendingItem, decision: Decision, drawnId?: string): Promise<boolean> {
    const acct = account.value;
    const en = acct.enrollment.value;
    if (!en || !en.device_id) return false;
    const quiet = detailQuietMinutes(decision, acct.detailQuiet.value, quietAfterApprove.value);
    const remember = decision === "approved" && acct.detailRemember.value;
    const out = await runDecision(decisionEnv, {
      decision,
      method: approvalMethod.value,
      nonce: usableNonce(item),
      drawn: drawnId === undefined ? undefined : { id: drawnId, onScreen: () => acct.selected.value?.request_id },
      prompt: itemPrompt(item),
      expiresAt: () => requestContext(item).expiresAt,
      args: () =>
        itemVerdictArgs(
          item,
          {
            origin: trimmedOrigin.value,
            deviceId: en.device_id,
            profileId: en.profile_id,
            hostInstance: en.host_instance,
          },
          decision,
          remember,
          quiet,
        ),
      submit: (args) => submitVerdict(`verdict-${item.request_id}`, args),
    });
    if (out.kind !== "sent") {
      showStop(out);
      return false;
    }
    batch(() => {
      note.value = verdictNote(out.ack, remember, quiet);
      acct.selected.value = null;
    });
    await refreshPending({ keepBanner: true, background: true });
    if (remember) await data.loadPolicies({ keepBanner: true });
    return true;
  }

  async function onTrayVerdict(ev: TrayVerdict | null | undefined) {
    const en = account.value.enrollment.value;
    if (!ev || typeof ev !== "object" || !en || !en.device_id) return;
    const decision: Decision = ev.decision === "denied" ? "denied" : "approved";
    const quiet = trayQuietMinutes(decision, ev.quietMinutes, quietAfterApprove.value);
    const out = await runDecision(decisionEnv, {
      decision,
      method: approvalMethod.value,
      // The event's nonce goes to the core as it came, which refuses an unusable one in words.
      prompt: approvalPrompt({ tool: trayToolText(ev) }),
      // The event names no expiry: the listed request, looked up each time, does.
      expiresAt: () => requestContext(account.value.pending.value.find((p) => p.request_id === ev.requestId)).expiresAt,
      args: () => trayVerdictArgs(ev, { origin: trimmedOrigin.value, enrollment: en }, decision, quiet),
      submit: (args) => submitVerdict(`tray-${ev.requestId}`, args),
    });
    if (out.kind !== "sent") return showStop(out);
    note.value = verdictNote(out.ack, false, quiet);
    void refreshPending({ keepBanner: true, background: true });
  }

  function openRequest(item: PendingItem | null) {
    const acct = account.value;
    batch(() => {
      if (item && item.request_id !== acct.selected.value?.request_id) {
        acct.detailRemember.value = false;
        acct.detailQuiet.value = 0;
      }
      acct.selected.value = item;
    });
  }

  function onToastOpenInbox(ev: { requestId?: string } | null | undefined) {
    const acct = account.value;
    batch(() => {
      shell.setView("approvals");
      const id = ev?.requestId;
      if (!id) return;
      if (acct.selected.value?.request_id === id) return;
      const match = acct.pending.value.find((p) => p.request_id === id);
      if (match) openRequest(match);
    });
  }

  return { refreshPending, loadPending, onPendingChanged, decide, onTrayVerdict, onToastOpenInbox, openRequest };
}
