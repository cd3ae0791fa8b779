// The approval toast window's page: one request, decided on the spot. The
// payload carries everything needed to sign the verdict, so this works while
// the main window is hidden.

import { CircleCheck, CircleX, LoaderCircle, X } from "lucide-preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { BrandMark } from "../components/BrandMark";
import { RequestContextLine, useRequestClock } from "../components/RequestContext";
import { RiskBadge } from "../components/RiskBadge";
import {
  EXPIRED_TEXT,
  isExpired,
  previewText,
  requestContext,
  riskLabel,
  summaryLine,
  toolLine,
  type PendingItem,
} from "../lib/helpers";
import { itemVerdictArgs, usableNonce, type Decision } from "../lib/verdict";
import type { EventHandler, Invoke, Unlisten } from "../ipc";

export interface ToastPayload {
  item: PendingItem;
  extraCount: number;
  origin: string;
  deviceId: string;
  profileId: string;
  hostInstance: string;
  approvalMethod: string;
  quietMinutes: number;
}

export interface ToastDeps {
  invoke: Invoke;
  listen: (event: string, handler: EventHandler) => Promise<Unlisten>;
  confirm: (message: string) => boolean;
}

function errText(e: unknown): string {
  return typeof e === "string" ? e : e instanceof Error ? e.message : String(e);
}

export function moreLine(extraCount: number): string | null {
  if (!(extraCount > 0)) return null;
  return extraCount === 1
    ? "1 more request is waiting in Approvals."
    : `${extraCount} more requests are waiting in Approvals.`;
}

export function ToastPage(props: { deps: ToastDeps }) {
  const { invoke, listen, confirm } = props.deps;
  const [payload, setShown] = useState<ToastPayload | null>(null);
  // The payload on screen now: a verdict that ends after a newer request
  // arrived must not hide that request.
  const current = useRef<ToastPayload | null>(null);
  const setPayload = (p: ToastPayload | null) => {
    current.current = p;
    setShown(p);
  };
  const [sending, setSending] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const clock = useRequestClock(payload?.item);

  useEffect(() => {
    let alive = true;
    let unlisten: Unlisten | null = null;
    invoke("approval_toast_get")
      .then((p) => {
        if (alive && p) setPayload(p);
      })
      .catch(() => undefined);
    listen("approval-toast-payload", (p) => {
      setError(null);
      setPayload(p);
    })
      .then((un) => {
        if (alive) unlisten = un;
        else un();
      })
      .catch(() => undefined);
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" && current.current) dismiss();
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

  async function decide(decision: Decision) {
    const p = payload;
    if (!p) return;
    const item = p.item;
    if (usableNonce(item) === null) {
      setError("Pending item missing payload.nonce.");
      return;
    }
    const expired = () => isExpired(requestContext(item), Date.now());
    if (expired()) {
      setError(EXPIRED_TEXT);
      return;
    }
    setSending(true);
    setError(null);
    try {
      if (decision === "approved" && p.approvalMethod !== "simple") {
        const risk = riskLabel(item);
        const tool = toolLine(item);
        if (p.approvalMethod === "confirm") {
          if (!confirm(`Approve this Kestrovan action?\n\n${risk} · ${tool}\n${summaryLine(item)}`)) return;
          if (expired()) {
            setError(EXPIRED_TEXT);
            return;
          }
        } else {
          try {
            await invoke("local_biometric_confirm", { reason: `confirm Kestrovan approval (${risk}: ${tool})` });
          } catch (e) {
            const msg = errText(e);
            setError(msg.includes("biometric_denied") ? "Biometric cancelled." : msg);
            return;
          }
        }
      }
      const quiet = decision === "approved" ? p.quietMinutes : 0;
      const args = itemVerdictArgs(
        item,
        { origin: p.origin, deviceId: p.deviceId, profileId: p.profileId, hostInstance: p.hostInstance },
        decision,
        false,
        quiet,
      );
      try {
        await invoke("submit_verdict_cmd", args);
        await invoke("approval_toast_done", { requestId: item.request_id, decision });
      } catch (e) {
        if (current.current === p) setError(errText(e));
        return;
      }
      if (current.current === p) dismiss();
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
  const preview = previewText(item?.payload?.params_preview);
  const more = moreLine(payload.extraCount);
  return (
    <div class="toast-panel" role="alertdialog" aria-labelledby="toast-caption" aria-describedby="toast-summary">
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
        <RequestContextLine clock={clock} class="toast-context" />
        {clock.expired && !error && <div class="banner banner-error">{EXPIRED_TEXT}</div>}
        {preview !== null && (
          <pre class="toast-preview mono" data-testid="toast-preview">
            {preview}
          </pre>
        )}
        {more && <p class="muted small">{more}</p>}
        {error && (
          <div class="banner banner-error" role="alert">
            {error}
          </div>
        )}
      </div>
      <div class="toast-foot">
        <button class="btn btn-primary" disabled={sending || clock.expired} onClick={() => void decide("approved")}>
          {sending ? <LoaderCircle size={16} class="spin" /> : <CircleCheck size={16} />} Approve
        </button>
        <button class="btn btn-danger" disabled={sending || clock.expired} onClick={() => void decide("denied")}>
          <CircleX size={16} /> Deny
        </button>
        <button class="btn-text toast-inbox" disabled={sending} onClick={openInbox}>
          Open inbox
        </button>
      </div>
    </div>
  );
}
