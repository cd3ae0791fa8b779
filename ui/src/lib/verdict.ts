// Decision rules shared by the approvals detail, tray verdicts and the toast:
// confirmation methods, quiet minutes, the verdict arguments and the note that
// explains what the core did with a verdict.

import { DOT, payloadOf, shortId, textOf, type PendingItem } from "./request";
import type { ApprovalMethod, SystemAuthentication } from "./prefs";
import type { CommandArgs } from "../commands";
import type { Enrollment, TrayVerdict, VerdictAck } from "../records";
import { WORDS } from "./platformWords";

export const METHODS: { id: ApprovalMethod; label: string; description: string }[] = [
  {
    id: "simple",
    label: "Simple yes",
    description: "One tap Approve. Fastest path when you trust the context and want minimal friction.",
  },
  {
    id: "confirm",
    label: "Confirm dialog",
    description: `An extra Are you sure? step before the signed verdict leaves ${WORDS.thisDevice}.`,
  },
  {
    id: "biometric",
    label: "Biometric",
    description: `${WORDS.systemCheck} on ${WORDS.thisDevice}. Strongest local proof before Approve.`,
  },
];

export function methodLabel(id: string | null | undefined): string {
  return METHODS.find((m) => m.id === id)?.label ?? "Confirm dialog";
}

/** Who can answer each method, in one line. */
export const WHO_ANSWERS_TEXT =
  "Simple and Confirm stop mistakes; a program running as you can answer them. System authentication asks for your password or fingerprint.";
/** Where the windows cannot tell made-up input from the user's. */
export const X11_TEXT = "On X11, nothing can tell a program's clicks and keys from yours.";

/** When system authentication is asked whatever the method. */
export const SYSTEM_AUTH_CHOICES: { id: SystemAuthentication; label: string }[] = [
  { id: "never", label: "Never" },
  { id: "not_read_only", label: "For every request that is not read-only" },
  { id: "every_approval", label: "For every approval" },
];

export type Decision = "approved" | "denied";

export type { Enrollment, TrayVerdict, VerdictAck } from "../records";

/** Quiet minutes a detail decision asks for. */
export function detailQuietMinutes(decision: Decision, choice: unknown, quietPref: boolean): number {
  if (decision === "denied") return 0;
  const n = typeof choice === "number" && choice > 0 ? Math.min(120, Math.floor(choice)) : 0;
  return n > 0 ? n : quietPref ? 15 : 0;
}

/** Quiet minutes a tray decision asks for. */
export function trayQuietMinutes(decision: Decision, eventMinutes: unknown, quietPref: boolean): number {
  if (decision === "denied") return 0;
  const fromEvent = typeof eventMinutes === "number" && Number.isFinite(eventMinutes) ? eventMinutes : 0;
  return Math.max(fromEvent, quietPref ? 15 : 0);
}

/** Text after `marker` and any white space, up to the next ")" or the end, trimmed. */
function detailAfter(status: string, marker: string): string {
  const m = new RegExp(marker + "\\s*([^)]*)", "i").exec(status);
  return (m?.[1] ?? "").trim();
}

export function verdictNote(
  ack: Partial<VerdictAck> | null | undefined,
  remember: boolean,
  quietMinutes: number,
): string {
  const status = textOf(ack?.status);
  const low = status.toLowerCase();
  let note = textOf(ack?.decision) + DOT + shortId(textOf(ack?.request_id));

  if (low.includes("device_not_activated") || low.includes("(h5)") || low.includes("not yet activated")) {
    note +=
      " · Session grant blocked (H5 device_not_activated): device still in the ~5 min activation window after enroll. Single Approves still work.";
  } else if (/quiet \d+m armed/.test(low)) {
    note += " · Quiet session grant armed.";
  } else if (low.includes("grant:")) {
    const d = detailAfter(status, "grant:");
    note += d ? ` · Session grant failed: ${d}.` : " · Session grant failed.";
  } else if (quietMinutes > 0) {
    note += ` · Quiet ${quietMinutes} min requested.`;
  }

  if (low.includes("remembered durable policy")) {
    note += " · Remembered (durable policy).";
  } else if (low.includes("remember:")) {
    const d = detailAfter(status, "remember:");
    note += d ? ` · Remember failed: ${d}.` : " · Remember failed.";
  } else if (remember) {
    note += " · Remember requested.";
  }
  return note;
}

function orElse(v: unknown, fallback: unknown): string {
  const t = textOf(v);
  return t !== "" ? t : textOf(fallback);
}

/** Arguments of `submit_verdict_cmd` for a pending item (detail and toast). */
export function itemVerdictArgs(
  item: PendingItem,
  ctx: { origin: string; deviceId: string; profileId?: string; hostInstance?: string },
  decision: Decision,
  remember: boolean,
  quietMinutes: number,
) {
  const p = payloadOf(item);
  const plugin = p.plugin ?? p.tool;
  return {
    origin: ctx.origin,
    deviceId: ctx.deviceId,
    requestId: item.request_id,
    payloadHash: item.payload_hash,
    profileId: orElse(item.profile_id, ctx.profileId),
    hostInstance: orElse(item.host_instance, ctx.hostInstance),
    // Callers check it with `usableNonce` first.
    nonce: p.nonce as string,
    decision,
    remember,
    quietMinutes,
    plugin: textOf(plugin),
    tool: textOf(p.action),
  };
}

/** The tool text a tray approval is confirmed with, from the event alone. */
export function trayToolText(ev: TrayVerdict): string {
  return (textOf(ev.plugin) || "tool") + DOT + (textOf(ev.tool) || "action");
}

export function trayVerdictArgs(
  ev: TrayVerdict,
  ctx: { origin: string; enrollment: Enrollment },
  decision: Decision,
  quietMinutes: number,
): CommandArgs["submit_verdict_cmd"] {
  return {
    origin: ctx.origin,
    deviceId: ctx.enrollment.device_id,
    requestId: ev.requestId,
    payloadHash: ev.payloadHash,
    profileId: orElse(ev.profileId, ctx.enrollment.profile_id),
    hostInstance: orElse(ev.hostInstance, ctx.enrollment.host_instance),
    nonce: ev.nonce,
    decision,
    remember: false,
    quietMinutes,
    plugin: ev.plugin,
    tool: ev.tool,
  };
}

/** The nonce of a pending item when it is usable (non-empty text). */
export function usableNonce(item: PendingItem | null | undefined): string | null {
  const n = payloadOf(item).nonce;
  return typeof n === "string" && n !== "" ? n : null;
}
