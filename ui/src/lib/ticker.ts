// One clock for the countdowns on screen. Each countdown re-renders only when
// its own text changes, and one timer wakes for all of them together, at the
// earliest change among them but at most once a second: every text is right
// within a second of its change, and many countdowns changing close together
// share one wake. The moments that change what the user may do are exact: a
// countdown turns to seconds when two minutes remain and to "expired" at its
// expiry. No timer runs while nothing counts down or the document is hidden:
// an idle window wakes nobody.

import { useEffect, useState } from "preact/hooks";
import { brokerNow, onServerOffset } from "./clock";
import { countdownChangesIn, SECONDS_SHOWN } from "./request";

export interface TickerEnv {
  doc?: Pick<Document, "visibilityState" | "addEventListener" | "removeEventListener">;
  now: () => number;
  setTimeout: (fn: () => void, ms: number) => unknown;
  clearTimeout: (id: unknown) => void;
}

/**
 * What a countdown to `expiresAt` shows at `now`, as a number: 0 once
 * expired, the seconds left in the last two minutes, minus the minutes left
 * before that. Two times show the same text exactly when they read the same.
 */
export function countdownReading(expiresAt: number, now: number): number {
  const left = Math.ceil((expiresAt - now) / 1000);
  if (left <= 0) return 0;
  return left > SECONDS_SHOWN ? -Math.ceil(left / 60) : left;
}

interface Holder {
  expiresAt: number;
  /** The reading the holder shows. */
  shown: number;
  onChange: () => void;
}

const SECOND = 1_000;

export function createTicker(env: TickerEnv) {
  const holders = new Set<Holder>();
  let timer: unknown = null;
  // When the clock last woke.
  let lastWake = -Infinity;
  let wakes = 0;
  const visible = () => env.doc === undefined || env.doc.visibilityState === "visible";

  /** Tells every holder whose reading changed. */
  function refresh(now: number) {
    for (const h of holders) {
      const reading = countdownReading(h.expiresAt, now);
      if (reading !== h.shown) {
        h.shown = reading;
        h.onChange();
      }
    }
  }

  /** Sets the one timer for the next wake, or none. */
  function plan() {
    if (timer !== null) env.clearTimeout(timer);
    timer = null;
    if (holders.size === 0 || !visible()) return;
    const now = env.now();
    // Back from hidden (or a clock that moved), overdue countdowns catch up at once.
    refresh(now);
    // The earliest next change: exact ones (into seconds, or expiry), and
    // those that only count down, which wait for a second since the last wake.
    let exact = Infinity;
    let other = Infinity;
    for (const h of holders) {
      const wait = countdownChangesIn(h.expiresAt, now);
      if (wait === null) continue;
      const at = now + wait;
      const next = countdownReading(h.expiresAt, at);
      if (next === 0 || (h.shown < 0 && next > 0)) exact = Math.min(exact, at);
      else other = Math.min(other, at);
    }
    const at = Math.min(exact, Math.max(other, lastWake + SECOND));
    if (at === Infinity) return;
    timer = env.setTimeout(
      () => {
        timer = null;
        wakes++;
        lastWake = env.now();
        plan();
      },
      Math.max(0, at - now),
    );
  }

  /**
   * Keeps the clock for a countdown to `expiresAt`, shown as read at
   * `shownAt`: `onChange` is called whenever it should read differently,
   * until the returned function is called.
   */
  function hold(expiresAt: number, onChange: () => void, shownAt = env.now()): () => void {
    const h: Holder = { expiresAt, shown: countdownReading(expiresAt, shownAt), onChange };
    if (holders.size === 0) env.doc?.addEventListener("visibilitychange", plan);
    holders.add(h);
    plan();
    return () => {
      if (!holders.delete(h)) return;
      if (holders.size === 0) env.doc?.removeEventListener("visibilitychange", plan);
      plan();
    };
  }

  return { hold, plan, running: () => timer !== null, wakes: () => wakes };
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
 * countdown to `expiresAt` (null: none) should read differently, while the
 * window is visible; with `only: "expiry"`, only when it expires.
 */
export function useNow(expiresAt: number | null, only: "each-change" | "expiry" = "each-change"): number {
  const now = brokerNow();
  const [, redraw] = useState(0);
  useEffect(
    () =>
      expiresAt === null
        ? undefined
        : ticker.hold(
            expiresAt,
            () => {
              if (only === "each-change" || brokerNow() >= expiresAt) redraw((n) => n + 1);
            },
            now,
          ),
    // The hold lasts as long as the expiry; `now` is only where it starts.
    [expiresAt, only],
  );
  return now;
}
