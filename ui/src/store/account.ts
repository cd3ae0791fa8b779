// Everything the window shows of one account. The store holds exactly one
// `Account` and replaces it whole on sign-in, sign-out and every switch, so
// nothing of an account that was left can stay on screen, and answers that
// arrive for it afterwards land in an object nobody shows.

import { Signal, signal } from "@preact/signals";
import type { PendingItem } from "../lib/request";
import type { Enrollment } from "../lib/verdict";
import type { ConnectApplyResult, ConnectRecipe } from "../records";
import type { MeResponse, Row } from "./types";

export type HistoryFilter = "all" | "approvals" | "refusals" | "writes";

export function createAccount(enrollment: Enrollment | null = null, hasUserToken = false) {
  return {
    enrollment: signal<Enrollment | null>(enrollment),
    hasUserToken: signal(hasUserToken),
    profile: signal<MeResponse | null>(null),

    // approvals
    pending: signal<PendingItem[]>([]),
    selected: signal<PendingItem | null>(null),
    detailRemember: signal(false),
    detailQuiet: signal(0),
    /** Read out by the page's polite live region when new requests arrive. */
    /** The last arrival told to screen readers; a new object for each, even with the same text. */
    announcement: signal<{ text: string } | null>(null),

    // account screens
    history: signal<Row[]>([]),
    devices: signal<Row[]>([]),
    policies: signal<Row[]>([]),
    plugins: signal<Row[]>([]),
    recipe: signal<ConnectRecipe | null>(null),
    connectResults: signal<ConnectApplyResult[]>([]),
    historyFilter: signal<HistoryFilter>("all"),
    historySearch: signal(""),
    activityDetail: signal<Row | null>(null),
    displayNameField: signal(""),
    currentPassword: signal(""),
    newPassword: signal(""),
    totpSecret: signal<string | null>(null),
    totpUrl: signal<string | null>(null),

    /** Request ids of the last answered poll; null until the first answer. */
    knownRequestIds: null as Set<string> | null,
    /** The last answered poll's list; null until the first answer. */
    lastAnswer: null as PendingItem[] | null,
    /** The pending poll waiting for its answer, if any. */
    poll: null as Promise<void> | null,
  };
}

export type Account = ReturnType<typeof createAccount>;

type SignalKeys<T> = { [K in keyof T]: T[K] extends Signal<any> ? K : never }[keyof T];
export type AccountSignals = Pick<Account, SignalKeys<Account>>;

const SAMPLE = createAccount();
const SIGNAL_KEYS = (Object.keys(SAMPLE) as (keyof Account)[]).filter((k) => SAMPLE[k] instanceof Signal);

/**
 * Gives `target` one read-only property per account signal that always names
 * the signal of the current account.
 */
export function withAccountSignals<T extends object>(target: T, account: Signal<Account>): T & AccountSignals {
  for (const key of SIGNAL_KEYS) {
    Object.defineProperty(target, key, { get: () => account.value[key], enumerable: true });
  }
  return target as T & AccountSignals;
}
