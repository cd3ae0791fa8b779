// One shared one-second clock for the countdowns on screen. It runs only while
// some component holds it (a request with an expiry is shown) and the
// document is visible; a hidden window keeps no timer.

import { signal } from "@preact/signals";
import { useEffect } from "preact/hooks";
import { brokerNow } from "./clock";

export interface TickerEnv {
  doc?: Pick<Document, "visibilityState" | "addEventListener" | "removeEventListener">;
  setInterval: (fn: () => void, ms: number) => unknown;
  clearInterval: (id: unknown) => void;
}

export function createTicker(env: TickerEnv) {
  const tick = signal(0);
  let holders = 0;
  let timer: unknown = null;
  const visible = () => env.doc === undefined || env.doc.visibilityState === "visible";
  const sync = () => {
    const want = holders > 0 && visible();
    if (want && timer === null) {
      // Back from hidden, the countdowns catch up at once.
      tick.value++;
      timer = env.setInterval(() => tick.value++, 1000);
    } else if (!want && timer !== null) {
      env.clearInterval(timer);
      timer = null;
    }
  };

  /** Keeps the clock running until the returned function is called. */
  function hold(): () => void {
    if (holders++ === 0) env.doc?.addEventListener("visibilitychange", sync);
    sync();
    let held = true;
    return () => {
      if (!held) return;
      held = false;
      if (--holders === 0) env.doc?.removeEventListener("visibilitychange", sync);
      sync();
    };
  }

  return { tick, hold, running: () => timer !== null };
}

export const ticker = createTicker({
  doc: typeof document === "undefined" ? undefined : document,
  setInterval: (fn, ms) => setInterval(fn, ms),
  clearInterval: (id) => clearInterval(id as ReturnType<typeof setInterval>),
});

/**
 * The current time by the broker's clock, re-rendering the caller every second while `live` is
 * true (something on screen counts down) and the window is visible.
 */
export function useNow(live: boolean): number {
  useEffect(() => (live ? ticker.hold() : undefined), [live]);
  if (live) void ticker.tick.value;
  return brokerNow();
}
