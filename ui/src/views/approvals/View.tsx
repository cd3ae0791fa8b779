// Approvals: the pending inbox and the detail of one request.

import { Check, CircleCheck, CircleX, SlidersHorizontal } from "lucide-preact";
import { RadioGroup, type RadioOption } from "../../components/RadioGroup";
import { RequestContextLine, useExpired } from "../../components/RequestContext";
import { ParamsBox } from "../../components/ParamsBox";
import { RiskBadge } from "../../components/RiskBadge";
import { RefreshHeader } from "../../components/RefreshHeader";
import { useArmed } from "../../lib/armed";
import {
  EXPIRED_TEXT,
  payloadOf,
  prettyParams,
  riskLabel,
  summaryLine,
  toolLine,
  type PendingItem,
} from "../../lib/request";
import type { Decision } from "../../lib/verdict";
import { useEffect, useId, useRef } from "preact/hooks";
import { useStore } from "../../store";
import { WORDS } from "../../lib/platformWords";

/** The request whose detail was open last: the inbox gives its row the focus back. */
let lastOpened: string | null = null;

const QUIET_CHOICES: RadioOption<number>[] = [
  { value: 0, content: "Once" },
  { value: 15, content: "15 min" },
  { value: 30, content: "30 min" },
  { value: 60, content: "60 min" },
];

function Inbox() {
  const s = useStore();
  const items = s.pending.value;
  const list = useRef<HTMLUListElement>(null);
  const empty = useRef<HTMLHeadingElement>(null);
  const focused = useRef<HTMLElement | null>(null);
  // Back from a detail (or after its verdict), the focus goes to that row, to
  // the first row when it left the queue, or to the empty inbox's heading.
  useEffect(() => {
    const id = lastOpened;
    lastOpened = null;
    if (id === null) return;
    const rows = Array.from(list.current?.querySelectorAll<HTMLElement>(".pending-row") ?? []);
    const target = rows.find((r) => r.dataset.request === id) ?? rows[0] ?? empty.current;
    target?.focus();
    focused.current = target;
  }, []);
  // After a verdict the decided request's row leaves with the next poll: the
  // focus moves on to the first row or the empty inbox instead of the page.
  useEffect(() => {
    const was = focused.current;
    if (!was || was.isConnected) return;
    focused.current = null;
    if (document.activeElement && document.activeElement !== document.body) return;
    const next = list.current?.querySelector<HTMLElement>(".pending-row") ?? empty.current;
    next?.focus();
    focused.current = next;
  }, [items]);
  if (items.length === 0) {
    return (
      <div class="empty-state">
        <Check size={28} class="ok" />
        <h2 tabIndex={-1} ref={empty}>
          No pending approvals
        </h2>
        <p class="muted">New requests appear here and in {WORDS.tray}.</p>
      </div>
    );
  }
  return (
    <section class="card">
      <div class="card-head caps">Pending · {items.length}</div>
      <ul class="pending-list" ref={list}>
        {items.map((item) => (
          <PendingRow key={item.request_id} item={item} />
        ))}
      </ul>
    </section>
  );
}

function PendingRow(props: { item: PendingItem }) {
  const s = useStore();
  const { item } = props;
  const summary = summaryLine(item);
  const tool = toolLine(item);
  // The row is named by the badge, the summary and the tool, as separate
  // words; the context with its ticking countdown is the description, so the
  // name stays the same from one second to the next.
  const id = useId();
  return (
    <li>
      <button
        class="pending-row"
        data-request={item.request_id}
        aria-labelledby={`${id}-risk ${id}-summary${tool !== summary ? ` ${id}-tool` : ""}`}
        aria-describedby={`${id}-context`}
        onClick={() => {
          lastOpened = item.request_id;
          s.openRequest(item);
        }}
      >
        <RiskBadge label={riskLabel(item)} id={`${id}-risk`} />
        <span class="pending-main">
          <span class="pending-summary ellipsis" id={`${id}-summary`}>
            {summary}
          </span>
          <RequestContextLine item={item} class="ellipsis" id={`${id}-context`} />
        </span>
        {tool !== summary && (
          <span class="pending-tool mono ellipsis" id={`${id}-tool`}>
            {tool}
          </span>
        )}
      </button>
    </li>
  );
}

function Detail(props: { item: PendingItem }) {
  const s = useStore();
  const { item } = props;
  const busy = s.busy.value !== null;
  const summary = summaryLine(item);
  const tool = toolLine(item);
  const raw = payloadOf(item).params_preview;
  const params = typeof raw === "string" && raw.trim() !== "" ? prettyParams(raw) : null;
  const heading = useRef<HTMLHeadingElement>(null);
  useEffect(() => heading.current?.focus(), [item.request_id]);
  const expired = useExpired(item);
  const closed = busy || expired;
  // Approve and Deny wait a moment after the request shows or changes.
  const armed = useArmed(item);
  const act = (decision: Decision) => {
    if (armed) void s.decide(item, decision, item.request_id);
  };
  return (
    <div class="detail">
      <button class="btn-text back-link" onClick={() => s.openRequest(null)}>
        ← Back to inbox
      </button>
      <section class="card">
        <div class="detail-head">
          <RiskBadge label={riskLabel(item)} />
          <h2 class="detail-title" tabIndex={-1} ref={heading}>
            {summary}
          </h2>
          {tool !== summary && <p class="mono muted small">{tool}</p>}
          <RequestContextLine item={item} class="small" block />
        </div>
        {expired && (
          <p class="banner banner-error expired-note" role="status">
            {EXPIRED_TEXT}
          </p>
        )}
        <div class="detail-body">
          {params !== null && (
            <div class="detail-params">
              <p class="field-label">Parameters</p>
              <ParamsBox text={params} label="Parameters" class="detail-params-box" testId="detail-params" />
            </div>
          )}
          <div class="detail-actions">
            <button class="btn btn-primary" disabled={closed || !armed} onClick={() => act("approved")}>
              <CircleCheck size={16} /> Approve
            </button>
            <button class="btn btn-danger" disabled={busy || !armed} onClick={() => act("denied")}>
              <CircleX size={16} /> Deny
            </button>
            <label class="check">
              <input
                type="checkbox"
                disabled={closed}
                checked={s.detailRemember.value}
                onChange={(e) => (s.detailRemember.value = (e.currentTarget as HTMLInputElement).checked)}
              />
              Remember this choice <span class="faint small wide-only">(durable policy · same tool next time)</span>
            </label>
          </div>
          <div class="quiet-row">
            <span class="field-label">Don't ask again for this tool</span>
            <RadioGroup
              label="Don't ask again for this tool"
              class="chips"
              itemClass={(on) => `chip ${on ? "chip-on" : ""}`}
              value={s.detailQuiet.value}
              options={QUIET_CHOICES}
              disabled={closed}
              onChange={(minutes) => (s.detailQuiet.value = minutes)}
            />
            <span class="faint small">session grant (not durable policy)</span>
          </div>
        </div>
      </section>
    </div>
  );
}

export default function ApprovalsView() {
  const s = useStore();
  const sel = s.selected.value;
  return (
    <>
      <RefreshHeader
        title="Approvals"
        subtitle="Pending decisions for every device on this account. First verdict clears the queue."
        onRefresh={() => void s.refreshPending()}
        extra={
          <button class="btn btn-secondary" onClick={() => (s.customizeOpen.value = true)}>
            <SlidersHorizontal size={16} /> Customize
          </button>
        }
      />
      {sel ? <Detail item={sel} /> : <Inbox />}
    </>
  );
}
