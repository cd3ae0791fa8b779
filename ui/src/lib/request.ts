// A pending request as the screens show it: its tool, summary, risk, context
// and countdown, and the formatting those lines share. Their texts are part of
// the UI's contract with the user, so they are kept exact and covered by
// table tests.

import { claimText, claimedName } from "./claim";

export const DOT = " \u00b7 ";
export const ELLIPSIS = "\u2026";

export type { PendingItem } from "../records";

/** Characters as the user sees them: code points, so a cut never splits a pair. */
function chars(s: string): string[] {
  return Array.from(s);
}

function present(v: unknown): boolean {
  return v !== undefined && v !== null;
}

/** The members of a request's payload: the broker's value, passed on as it came, read only when it is an object. */
export function payloadOf(item: { payload?: unknown } | null | undefined): Record<string, unknown> {
  const p = item?.payload;
  return p && typeof p === "object" ? (p as Record<string, unknown>) : {};
}

/** "plugin · action" with the fall-backs "tool" and "action". */
export function toolLine(item: { payload?: unknown } | null | undefined): string {
  const p = payloadOf(item);
  const tool = present(p.plugin) ? String(p.plugin) : present(p.tool) ? String(p.tool) : "tool";
  const action = present(p.action) ? String(p.action) : "action";
  return tool + DOT + action;
}

/** A short one-line summary, or the tool line when the summary does not fit. */
export function summaryLine(item: { payload?: unknown } | null | undefined): string {
  const s = payloadOf(item).summary;
  if (typeof s === "string") {
    const t = s.trim();
    if (t.length > 0 && !s.includes("\n") && chars(t).length < 140) return t;
  }
  return toolLine(item);
}

export function riskLabel(item: { payload?: unknown } | null | undefined): string {
  const p = payloadOf(item);
  const v = present(p.risk_label) ? p.risk_label : p.risk_class;
  return typeof v === "string" && v.length > 0 ? v : "WRITE";
}

export function shortId(id: string | null | undefined): string {
  const c = chars(String(id ?? ""));
  return c.length <= 14 ? c.join("") : c.slice(0, 14).join("") + ELLIPSIS;
}

function pad2(n: number): string {
  return n < 10 ? `0${n}` : String(n);
}

/** "MM-DD hh:mm" in local time; "n/a" when missing; the raw text cut when unparsable. */
export function formatWhen(ts: string | null | undefined): string {
  if (ts === undefined || ts === null || ts === "") return "n/a";
  const d = new Date(ts);
  if (Number.isNaN(d.getTime())) return chars(ts).slice(0, 16).join("");
  return `${pad2(d.getMonth() + 1)}-${pad2(d.getDate())} ${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
}

export type Tone = "ok" | "danger" | "neutral";

export function outcomeTone(outcome: string | null | undefined): Tone {
  const o = String(outcome ?? "").toLowerCase();
  if (o.includes("approv") || o === "allowed" || o === "ok") return "ok";
  if (o.includes("den") || o.includes("refus") || o.includes("block")) return "danger";
  return "neutral";
}

/** The parameter preview of a toast: whole up to 280 characters, else 277 and "…". */
export function previewText(raw: unknown): string | null {
  if (typeof raw !== "string" || raw.trim() === "") return null;
  const c = chars(raw);
  return c.length > 280 ? c.slice(0, 277).join("") + ELLIPSIS : raw;
}

/** How many characters `previewText` leaves out (0 when it shows the whole text). */
export function previewCut(raw: unknown): number {
  if (typeof raw !== "string" || raw.trim() === "") return 0;
  const n = chars(raw).length;
  return n > 280 ? n - 277 : 0;
}

/**
 * The call's parameters for reading: JSON laid out one member a line,
 * indented by two spaces; anything else (a cut preview, plain text) as it is.
 * The layout only moves white space: numbers, strings and repeated keys stay
 * exactly as the broker sent them, which parsing and writing again would not
 * keep (a large integer would be rounded).
 */
export function prettyParams(raw: string): string {
  try {
    JSON.parse(raw);
  } catch {
    return raw;
  }
  const t = raw.trim();
  if (!t.startsWith("{") && !t.startsWith("[")) return raw;
  let out = "";
  let depth = 0;
  let inString = false;
  let escaped = false;
  const newline = () => "\n" + "  ".repeat(depth);
  for (let i = 0; i < t.length; i++) {
    const c = t[i];
    if (inString) {
      out += c;
      if (escaped) escaped = false;
      else if (c === "\\") escaped = true;
      else if (c === '"') inString = false;
    } else if (c === '"') {
      inString = true;
      out += c;
    } else if (c === "{" || c === "[") {
      let j = i + 1;
      while (j < t.length && " \t\n\r".includes(t[j])) j++;
      if (t[j] === (c === "{" ? "}" : "]")) {
        out += c + t[j];
        i = j;
      } else {
        depth++;
        out += c + newline();
      }
    } else if (c === "}" || c === "]") {
      depth--;
      out += newline() + c;
    } else if (c === ",") {
      out += "," + newline();
    } else if (c === ":") {
      out += ": ";
    } else if (!" \t\n\r".includes(c)) {
      out += c;
    }
  }
  return out;
}

/** A failure as the text the user reads: the core's error strings and thrown errors alike. */
export function errText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

/** A JSON member as text: absent or null as empty. */
export function textOf(v: unknown): string {
  return present(v) ? String(v) : "";
}

/** Who asks for a request and until when, when its payload says so. */
export interface RequestContext {
  /** The client's own name for itself, cleaned and cut (./claim). */
  requestedBy: string | null;
  /** Milliseconds since 1970 at which the request stops waiting. */
  expiresAt: number | null;
}

export function requestContext(item: { payload?: unknown } | null | undefined): RequestContext {
  const p = payloadOf(item);
  const at = typeof p.expires_at === "string" ? Date.parse(p.expires_at) : NaN;
  return { requestedBy: claimedName(p.requested_by), expiresAt: Number.isFinite(at) ? at : null };
}

export function isExpired(ctx: RequestContext, now: number): boolean {
  return ctx.expiresAt !== null && now >= ctx.expiresAt;
}

export const EXPIRED_TEXT = "This request has expired and can no longer be approved.";

/** The countdown shows seconds only once this many seconds or fewer remain. */
export const SECONDS_SHOWN = 120;

/**
 * Milliseconds from `now` until the countdown to `expiresAt` next reads
 * differently: the next whole minute of the time left while more than
 * `SECONDS_SHOWN` seconds remain, the next second below, the expiry last.
 * Null once expired: "expired" changes no more.
 */
export function countdownChangesIn(expiresAt: number, now: number): number | null {
  const ms = expiresAt - now;
  if (ms <= 0) return null;
  const left = Math.ceil(ms / 1000);
  // The text holds while `left` stays in (step * (k - 1), step * k].
  const step = left > SECONDS_SHOWN ? 60 : 1;
  return ms - (Math.ceil(left / step) - 1) * step * 1000;
}

/**
 * "says it is {who} · expires in {n} min" (or "m:ss" in the last two minutes,
 * or "· expired"), each part only when known; null when neither is.
 */
export function contextLine(ctx: RequestContext, now: number): string | null {
  const parts: string[] = [];
  if (ctx.requestedBy !== null) parts.push(claimText(ctx.requestedBy));
  if (ctx.expiresAt !== null) {
    const left = Math.ceil((ctx.expiresAt - now) / 1000);
    // Whole minutes while more than two remain; seconds only at the end.
    parts.push(
      left <= 0
        ? "expired"
        : left > SECONDS_SHOWN
          ? `expires in ${Math.ceil(left / 60)} min`
          : `expires in ${Math.floor(left / 60)}:${pad2(left % 60)}`,
    );
  }
  return parts.length === 0 ? null : parts.join(DOT);
}
