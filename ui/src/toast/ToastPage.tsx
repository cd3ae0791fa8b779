// The approval toast window's page: one request, decided on the spot. The
// payload carries everything needed to sign the verdict, so this works while
// the main window is hidden.

import { CircleCheck, CircleX, LoaderCircle, X } from "lucide-preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { BrandMark } from "../components/BrandMark";
import { RequestContextLine, useExpired } from "../components/RequestContext";
import { ParamsBox } from "../components/ParamsBox";
import { RiskBadge } from "../components/RiskBadge";
import type { ConfirmFn } from "../components/ConfirmDialog";
import { useArmed } from "../lib/armed";
import { brokerNow, setServerOffset } from "../lib/clock";
import { BIOMETRIC_CANCELLED_TOAST_TEXT, isBiometricRefusal, itemPrompt, runDecision } from "../lib/decision";
import {
  EXPIRED_TEXT,
  errText,
  payloadOf,
  previewCut,
  previewText,
  requestContext,
  riskLabel,
  summaryLine,
  toolLine,
} from "../lib/request";
import { itemVerdictArgs, usableNonce, type Decision } from "../lib/verdict";
import type { Invoke, Listen, Unlisten } from "../ipc";
import type { ToastPayload } from "../records";

export type { ToastPayload } from "../records";

export interface ToastDeps {
  invoke: Invoke;
  listen: Listen;
  /** The page's modal confirmation dialog: resolves true for OK. */
  confirm: ConfirmFn;
}

/** How many newer requests wait behind the one shown; the toast never swaps it for them. */
export function moreLine(extraCount: number): string | null {
  const n = Math.floor(extraCount);
  if (!(n > 0)) return null;
  return n === 1 ? "1 more request is waiting in Approvals." : `${n} more requests are waiting in Approvals.`;
}

/** Whether two payloads show the same request (the watcher re-sends it when only the count changed). */
function sameRequest(a: ToastPayload | null, b: ToastPayload | null): boolean {
  return a !== null && b !== null && a.item.request_id === b.item.request_id;
}

export function ToastPage(props: { deps: ToastDeps }) {
  const { invoke, listen, confirm } = props.deps;
  const [payload, setShown] = useState<ToastPayload | null>(null);
  // The payload on screen now: a verdict that ends after a newer request
  // arrived must not hide that request.
  const current = useRef<ToastPayload | null>(null);
  const setPayload = (p: ToastPayload | null) => {
    // Expiry is judged on the broker's clock: the offset is in place before
    // the request is drawn.
    if (p && typeof p.serverOffsetMs === "number") setServerOffset(p.serverOffsetMs);
    current.current = p;
    setShown(p);
  };
  const [sending, setSending] = useState(false);
  const [error, setError] = useState<string | null>(null);
  /** Set while the confirmation dialog is open. */
  const asking = useRef(false);
  const confirmHere = async (message: string) => {
    asking.current = true;
    try {
      return await confirm(message);
    } finally {
      asking.current = false;
    }
  };
  // The countdown line keeps its own clock: the page renders again when the
  // request expires, not at each step of the countdown.
  const expired = useExpired(payload?.item);
  // Approve and Deny wait a moment after a request shows or its content changes.
  const armed = useArmed(payload?.item);

  useEffect(() => {
    let alive = true;
    let unlisten: Unlisten | null = null;
    invoke("approval_toast_get")
      .then((p) => {
        if (alive && p) setPayload(p);
      })
      .catch(() => undefined);
    listen("approval-toast-payload", (p) => {
      // The same request sent again (a new count behind it) keeps its error
      // and a verdict in flight; another request starts clean.
      if (!sameRequest(current.current, p)) setError(null);
      setPayload(p);
    })
      .then((un) => {
        if (alive) unlisten = un;
        else un();
      })
      .catch(() => undefined);
    const onKey = (e: KeyboardEvent) => {
      // Escape while the confirmation is open answers the confirmation only.
      if (e.key === "Escape" && !asking.current && current.current) dismiss();
    };
    window.addEventListener("keydown", onKey);
    return () => {
      alive = false;
      unlisten?.();
      window.removeEventListener("keydown", onKey);
    };
  }, []);

  function dismiss() {
    setPayload(null);
    setError(null);
    invoke("approval_toast_hide").catch(() => undefined);
  }

  /** `drawnId`: the request the toast showed when the user acted. */
  async function decide(decision: Decision, drawnId: string) {
    const p = current.current;
    if (!p) return;
    const item = p.item;
    setSending(true);
    setError(null);
    try {
      const out = await runDecision(
        {
          invoke,
          confirm: confirmHere,
          now: brokerNow,
          methodFor: async (requestId) => String(await invoke("approval_method_for", { requestId })),
        },
        {
          decision,
          method: p.approvalMethod,
          nonce: usableNonce(item),
          drawn: { id: drawnId, onScreen: () => current.current?.item.request_id },
          prompt: itemPrompt(item),
          expiresAt: () => requestContext(item).expiresAt,
          args: () =>
            itemVerdictArgs(
              item,
              { origin: p.origin, deviceId: p.deviceId, profileId: p.profileId, hostInstance: p.hostInstance },
              decision,
              false,
              decision === "approved" ? p.quietMinutes : 0,
            ),
          submit: async (args) => {
            try {
              const ack = await invoke("submit_verdict_cmd", args);
              await invoke("approval_toast_done", { requestId: item.request_id, decision });
              return { value: ack };
            } catch (e) {
              // A newer request shown meanwhile keeps its own, clean panel.
              // The core asked for system authentication and the user said no.
              const msg = errText(e);
              if (sameRequest(current.current, p))
                setError(isBiometricRefusal(msg) ? BIOMETRIC_CANCELLED_TOAST_TEXT : msg);
              return null;
            }
          },
        },
      );
      if (out.kind === "sent") {
        if (sameRequest(current.current, p)) dismiss();
      } else if (out.kind === "stopped") {
        setError(out.error ?? (out.cancelled === "biometric" ? BIOMETRIC_CANCELLED_TOAST_TEXT : null));
      }
    } finally {
      setSending(false);
    }
  }

  function openInbox() {
    if (payload) invoke("approval_toast_open_inbox", { requestId: payload.item.request_id }).catch(() => undefined);
    dismiss();
  }

  // Without a request the window is hidden (or about to show one): a still,
  // empty panel, since an animation here would run on in the hidden window.
  // A named status, so the empty panel is announced as waiting rather than as a nameless box.
  if (!payload) return <div class="toast-panel toast-loading" role="status" aria-busy="true" aria-label="Loading" />;

  const item = payload.item;
  const summary = summaryLine(item);
  const tool = toolLine(item);
  const preview = previewText(payloadOf(item).params_preview);
  const cut = previewCut(payloadOf(item).params_preview);
  const more = moreLine(payload.extraCount);
  return (
    // Named by the request, so its arrival is announced by what it asks; the
    // caption is its description.
    <div class="toast-panel" role="alertdialog" aria-labelledby="toast-summary" aria-describedby="toast-caption">
      <div class="toast-head">
        <BrandMark />
        <button class="icon-btn" aria-label="Dismiss" title="Dismiss" onClick={dismiss}>
          <X size={18} />
        </button>
      </div>
      <div class="toast-body">
        <div class="toast-caption">
          <RiskBadge label={riskLabel(item)} />
          <span class="caps faint tiny" id="toast-caption">
            Approval required
          </span>
        </div>
        <p class="toast-lines">
          <span class="toast-summary" id="toast-summary" title={summary}>
            {summary}
          </span>
          {tool !== summary && <span class="toast-tool mono">{tool}</span>}
        </p>
        <RequestContextLine item={item} class="toast-context" block />
        {expired && !error && <div class="banner banner-error">{EXPIRED_TEXT}</div>}
        {preview !== null && (
          <ParamsBox text={preview} label="Call arguments" class="toast-preview" testId="toast-preview" />
        )}
        {more && <p class="muted small">{more}</p>}
        {error && (
          <div class="banner banner-error" role="alert">
            {error}
          </div>
        )}
      </div>
      <div class="toast-foot">
        <button
          class="btn btn-primary"
          disabled={sending || expired || !armed}
          onClick={() => armed && void decide("approved", item.request_id)}
        >
          {sending ? <LoaderCircle size={16} class="spin" /> : <CircleCheck size={16} />} Approve
        </button>
        <button
          class="btn btn-danger"
          disabled={sending || !armed}
          onClick={() => armed && void decide("denied", item.request_id)}
        >
          <CircleX size={16} /> Deny
        </button>
        <button
          class="btn-text toast-inbox"
          disabled={sending}
          onClick={openInbox}
          aria-describedby={cut > 0 ? "toast-cut" : undefined}
        >
          Open inbox
        </button>
        {cut > 0 && (
          <p class="toast-cut faint" id="toast-cut">
            {cut} more characters: see the whole call in Approvals
          </p>
        )}
      </div>
    </div>
  );
}
