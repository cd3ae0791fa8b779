// One shared clock for the countdowns on screen. It sleeps until the earliest
// moment any shown countdown reads differently (a minute while more than two
// minutes remain, a second in the last two) and keeps no timer while nothing
// counts down or the document is hidden: an idle window wakes nobody.

import { signal } from "@preact/signals";
import { useEffect } from "preact/hooks";
import { brokerNow, onServerOffset } from "./clock";
import { countdownChangesIn } from "./helpers";

export interface TickerEnv {
  doc?: Pick<Document, "visibilityState" | "addEventListener" | "removeEventListener">;
  now: () => number;
  setTimeout: (fn: () => void, ms: number) => unknown;
  clearTimeout: (id: unknown) => void;
}

export function createTicker(env: TickerEnv) {
  const tick = signal(0);
  // The expiry each holder counts down to; one entry per hold.
  const deadlines = new Map<object, number>();
  let timer: unknown = null;
  let wasVisible = false;
  const visible = () => env.doc === undefined || env.doc.visibilityState === "visible";

  /** Sets the one timer for the earliest change of any countdown, or none. */
  function plan() {
    if (timer !== null) env.clearTimeout(timer);
    timer = null;
    const show = deadlines.size > 0 && visible();
    // Back from hidden, the countdowns catch up at once.
    if (show && !wasVisible) tick.value++;
    wasVisible = show;
    if (!show) return;
    const now = env.now();
    let wait = Infinity;
    for (const at of deadlines.values()) wait = Math.min(wait, countdownChangesIn(at, now) ?? Infinity);
    if (wait === Infinity) return;
    timer = env.setTimeout(() => {
      timer = null;
      tick.value++;
      plan();
    }, wait);
  }

  /** Keeps the clock for a countdown to `expiresAt` until the returned function is called. */
  function hold(expiresAt: number): () => void {
    const key = {};
    if (deadlines.size === 0) env.doc?.addEventListener("visibilitychange", plan);
    deadlines.set(key, expiresAt);
    wasVisible ||= visible();
    plan();
    return () => {
      if (!deadlines.delete(key)) return;
      if (deadlines.size === 0) env.doc?.removeEventListener("visibilitychange", plan);
      plan();
    };
  }

  return { tick, hold, plan, running: () => timer !== null };
}

export const ticker = createTicker({
  doc: typeof document === "undefined" ? undefined : document,
  now: brokerNow,
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (id) => clearTimeout(id as ReturnType<typeof setTimeout>),
});
// A new offset from the broker moves every countdown's next change.
onServerOffset(() => ticker.plan());

/**
 * The current time by the broker's clock, re-rendering the caller whenever the
 * countdown to `expiresAt` (null: none) reads differently, while the window is
 * visible.
 */
export function useNow(expiresAt: number | null): number {
  useEffect(() => (expiresAt === null ? undefined : ticker.hold(expiresAt)), [expiresAt]);
  if (expiresAt !== null) void ticker.tick.value;
  return brokerNow();
}
