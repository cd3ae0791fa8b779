// The one road of a verdict, shared by the approvals detail, the tray's
// verdicts and the toast: nonce, expiry, the local confirmation (a dialog or
// the system's authentication), the arguments, the submission. The callers
// only choose where its outcome shows.

import type { CommandArgs } from "../commands";
import { DOT, errText, EXPIRED_TEXT, riskLabel, summaryLine, toolLine, type PendingItem } from "./request";
import type { Decision, VerdictAck } from "./verdict";

export type VerdictArgs = CommandArgs["submit_verdict_cmd"];

export const NONCE_MISSING_TEXT = "Pending item missing payload.nonce.";
/** A cancelled system authentication: the note of the window, the error of the toast. */
export const BIOMETRIC_CANCELLED_TEXT = "Biometric cancelled. Approval not sent.";
export const BIOMETRIC_CANCELLED_TOAST_TEXT = "Biometric cancelled.";
/** Whether a failure is the user refusing the system's authentication. */
export function isBiometricRefusal(message: string): boolean {
  return message.includes("biometric_denied");
}
export const CHANGED_TEXT = "The request on screen changed before the decision. Nothing was sent; review it again.";

/** What the local confirmation shows: the dialog's text and the system prompt's reason. */
export interface Prompt {
  confirmText: string;
  reason: string;
}

/**
 * The texts of one approval. `subject` names the tool; `risk` and `summary`
 * are added when the caller knows them (the tray's event carries neither).
 */
export function approvalPrompt(subject: { tool: string; risk?: string; summary?: string }): Prompt {
  const { tool, risk, summary } = subject;
  const line = risk === undefined ? tool : risk + DOT + tool;
  return {
    confirmText: `Approve this Kestrovan action?\n\n${line}` + (summary === undefined ? "" : `\n${summary}`),
    reason: `confirm Kestrovan approval (${risk === undefined ? tool : `${risk}: ${tool}`})`,
  };
}

/** The prompt of a pending request shown in full (detail and toast). */
export function itemPrompt(item: PendingItem): Prompt {
  return approvalPrompt({ tool: toolLine(item), risk: riskLabel(item), summary: summaryLine(item) });
}

export interface DecisionEnv {
  invoke: (cmd: "local_biometric_confirm", args: { reason: string }) => Promise<unknown>;
  /**
   * The confirmation the core asks for an approval of this request, from its
   * own settings ("approval_method_for"). When given it decides, and with
   * system authentication the page asks nothing: the core asks before it
   * signs, and a refusal comes back as the verdict's error.
   */
  methodFor?: (requestId: string) => Promise<string>;
  /** The in-page confirmation dialog: resolves true for OK. */
  confirm: (message: string) => Promise<boolean> | boolean;
  /** Milliseconds since 1970 by the clock that expiry is judged on. */
  now: () => number;
}

export interface DecisionAsk {
  decision: Decision;
  /**
   * "simple", "confirm", or anything else for the system's authentication:
   * the page's own copy, used only when the core cannot be asked.
   */
  method: string;
  /**
   * The request's nonce, which the verdict signs; refused before anything is
   * asked unless it is non-empty text. Left out where the nonce is passed on
   * as it came (a tray verdict): the core then says what is wrong with it.
   */
  nonce?: unknown;
  /**
   * For a decision taken on a surface that draws the request: the id of the
   * request drawn when the user acted, and the id of the one on screen now.
   * The decision is refused unless both, and the arguments, name the same
   * request, before asking and again before sending.
   */
  drawn?: { id: string; onScreen: () => string | null | undefined };
  prompt: Prompt;
  /** When the request stops waiting, looked up again after the confirmation; null when unknown. */
  expiresAt: () => number | null;
  /** The arguments of `submit_verdict_cmd`, built once the confirmation passed. */
  args: () => VerdictArgs;
  /**
   * Sends the verdict. Resolves the broker's answer, or null when it failed
   * and the submitter has already shown why.
   */
  submit: (args: VerdictArgs) => Promise<{ value: VerdictAck } | null>;
}

export type DecisionOutcome =
  /** The broker accepted the verdict. */
  | { kind: "sent"; ack: VerdictAck; args: VerdictArgs }
  /**
   * Nothing was sent; `error` says why, or `cancelled` names the system
   * authentication the user cancelled, which each surface words itself
   * (neither after a plain Cancel).
   */
  | { kind: "stopped"; error?: string; cancelled?: "biometric" }
  /** The submission failed; the submitter showed it. */
  | { kind: "failed" };

function usable(nonce: unknown): boolean {
  return typeof nonce === "string" && nonce !== "";
}

/** Runs one decision from the nonce check to the broker's answer. */
export async function runDecision(env: DecisionEnv, ask: DecisionAsk): Promise<DecisionOutcome> {
  const expired = () => {
    const at = ask.expiresAt();
    return at !== null && env.now() >= at;
  };
  const moved = (requestId?: string) =>
    ask.drawn !== undefined &&
    (ask.drawn.onScreen() !== ask.drawn.id || (requestId !== undefined && requestId !== ask.drawn.id));
  if (moved()) return { kind: "stopped", error: CHANGED_TEXT };
  if ("nonce" in ask && !usable(ask.nonce)) return { kind: "stopped", error: NONCE_MISSING_TEXT };
  // A denial stays possible after expiry: the broker decides what it takes.
  if (ask.decision === "approved" && expired()) return { kind: "stopped", error: EXPIRED_TEXT };
  let method = ask.method;
  let coreAsks = false;
  if (ask.decision === "approved" && env.methodFor) {
    try {
      const native = await env.methodFor(ask.args().requestId);
      if (native === "simple" || native === "confirm" || native === "biometric") {
        method = native;
        coreAsks = native === "biometric";
      }
    } catch {
      // The page's copy stands in; the core still checks the approval.
    }
  }
  if (ask.decision === "approved" && method !== "simple" && !coreAsks) {
    if (method === "confirm") {
      if (!(await env.confirm(ask.prompt.confirmText))) return { kind: "stopped" };
    } else {
      try {
        await env.invoke("local_biometric_confirm", { reason: ask.prompt.reason });
      } catch (e) {
        const msg = errText(e);
        return isBiometricRefusal(msg) ? { kind: "stopped", cancelled: "biometric" } : { kind: "stopped", error: msg };
      }
    }
    // The request may have run out while the user was asked.
    if (expired()) return { kind: "stopped", error: EXPIRED_TEXT };
  }
  const args = ask.args();
  if (moved(args.requestId)) return { kind: "stopped", error: CHANGED_TEXT };
  const r = await ask.submit(args);
  return r ? { kind: "sent", ack: r.value, args } : { kind: "failed" };
}
