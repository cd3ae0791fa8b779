// Types and small helpers shared by the parts of the main window's store.

import type { ConfirmFn } from "../components/ConfirmDialog";
import type { Invoke, Listen } from "../ipc";
import type { Store as Prefs } from "../lib/prefs";

export type Phase = "boot" | "enroll" | "app";
export type View = "dashboard" | "approvals" | "history" | "connect" | "devices" | "policies" | "profile";
export type Row = Record<string, unknown>;

export type { MeResponse } from "../records";

export interface Deps {
  invoke: Invoke;
  listen: Listen;
  prefs: Prefs;
  /** The page's modal confirmation dialog: resolves true for OK. */
  confirm: ConfirmFn;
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

export interface ActionOptions {
  /** Leave the banner as it is. */
  keepBanner?: boolean;
  /** Work the user did not ask for: it never sets the busy marker. */
  background?: boolean;
}

export { errText } from "../lib/request";

export function ignore(p: Promise<unknown>) {
  p.catch(() => undefined);
}
