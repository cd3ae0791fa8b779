import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { contextLine } from "./request";
import { countdownReading, createTicker } from "./ticker";

const START = Date.parse("2026-12-15T10:00:00.000Z");

function env(state: "visible" | "hidden" = "visible") {
  const listeners = new Set<() => void>();
  const doc = {
    visibilityState: state as DocumentVisibilityState,
    addEventListener: (_: string, fn: () => void) => listeners.add(fn),
    removeEventListener: (_: string, fn: () => void) => listeners.delete(fn),
  };
  let offset = 0;
  return {
    doc: doc as never,
    listeners,
    now: () => Date.now() + offset,
    setTimeout: (fn: () => void, ms: number) => setTimeout(fn, ms),
    clearTimeout: (id: unknown) => clearTimeout(id as ReturnType<typeof setTimeout>),
    show(v: "visible" | "hidden") {
      doc.visibilityState = v;
      for (const fn of [...listeners]) fn();
    },
    shiftClock(ms: number) {
      offset += ms;
    },
  };
}

const text = (expiresAt: number, now: number) => contextLine({ requestedBy: null, expiresAt }, now) ?? "";

/**
 * Countdowns to `expiries`, each redrawn (its text read anew) whenever the
 * ticker says so, as a page does; `changes[i]` lists when countdown i was
 * redrawn, in ms after START.
 */
function hold(t: ReturnType<typeof createTicker>, expiries: number[], now: () => number = Date.now) {
  const shownAt = expiries.map(() => now());
  const changes = expiries.map(() => [] as number[]);
  const release = expiries.map((at, i) =>
    t.hold(at, () => {
      shownAt[i] = now();
      changes[i].push(Date.now() - START);
    }),
  );
  return { shown: (i: number) => text(expiries[i], shownAt[i]), changes, release };
}

describe("countdown clock", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(START);
  });
  afterEach(() => vi.useRealTimers());

  it("reads alike exactly when the text is the same", () => {
    const at = START + 200_000;
    for (let ms = 0; ms < 210_000; ms += 250) {
      const a = START + ms;
      const b = a + 250;
      expect(countdownReading(at, a) === countdownReading(at, b)).toBe(text(at, a) === text(at, b));
    }
  });

  it("wakes once a minute above two minutes left, every second below, exact at both edges, then stops", () => {
    const t = createTicker(env());
    const c = hold(t, [START + 600_000]);
    vi.advanceTimersByTime(480_000);
    expect(c.changes[0]).toEqual([60_000, 120_000, 180_000, 240_000, 300_000, 360_000, 420_000, 480_000]);
    expect(c.shown(0)).toBe("expires in 2:00");
    vi.advanceTimersByTime(120_000);
    expect(c.changes[0]).toHaveLength(8 + 120);
    expect(c.shown(0)).toBe("expired");
    expect(t.wakes()).toBe(8 + 120);
    expect(t.running()).toBe(false);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("keeps 300 countdowns with spread expiries right within a second, waking at most once a second", () => {
    const t = createTicker(env());
    // Queued one after another over 5 s, 15 minutes each: the first turns
    // "14 min" at 1:00, the last at 1:05.
    const expiries = Array.from({ length: 300 }, (_, i) => START + 900_000 + Math.round((i * 5000) / 300));
    const c = hold(t, expiries);
    // Until the first reaches two minutes: 13 minutes. The changes fall in
    // the first 5 s of each minute, sampled there every 250 ms.
    for (let minute = 1; minute <= 12; minute++) {
      vi.advanceTimersByTime(START + minute * 60_000 - Date.now());
      for (let ms = 0; ms < 6_000; ms += 250) {
        vi.advanceTimersByTime(250);
        for (let i = 0; i < 300; i += 13) {
          expect([text(expiries[i], Date.now()), text(expiries[i], Date.now() - 1000)]).toContain(c.shown(i));
        }
      }
    }
    // Each minute's changes, spread over 5 s, share at most seven wakes.
    expect(t.wakes()).toBeLessThanOrEqual(12 * 7);
    // Each text is redrawn only when it changed.
    for (let i = 0; i < 300; i++)
      expect(new Set(c.changes[i].map((ms) => text(expiries[i], START + ms))).size).toBe(c.changes[i].length);
  });

  it("turns each countdown to seconds at two minutes and to expired at its expiry, and ticks once a second for all", () => {
    const t = createTicker(env());
    const lefts = [130_250, 130_900, 200_500, 3_000_000];
    const c = hold(
      t,
      lefts.map((l) => START + l),
    );
    let wakesAt11s = 0;
    for (let ms = 50; ms <= 210_000; ms += 50) {
      vi.advanceTimersByTime(50);
      if (ms === 11_000) wakesAt11s = t.wakes();
      // From 11 s to 79 s two countdowns show seconds, a second apart in phase,
      // and one shows minutes: one wake a second for both, one for the minute.
      if (ms === 79_000) expect(t.wakes() - wakesAt11s).toBeLessThanOrEqual(68 + 1);
      const now = Date.now();
      lefts.forEach((left, i) => {
        const at = START + left;
        const truth = text(at, now);
        const shown = c.shown(i);
        // Never minutes within the last two minutes, nor a countdown once expired.
        if (/:/.test(truth)) expect(shown).toMatch(/:/);
        if (truth === "expired") expect(shown).toBe("expired");
        // Seconds lag by less than a second.
        if (/:/.test(truth)) expect([truth, text(at, now - 1000)]).toContain(shown);
      });
    }
  });

  it("keeps no timer while hidden or unheld, and catches up when shown again", () => {
    const e = env("hidden");
    const t = createTicker(e);
    const c = hold(t, [START + 600_000, START + 90_000], e.now);
    expect(vi.getTimerCount()).toBe(0);
    vi.advanceTimersByTime(30_000);
    expect(c.changes).toEqual([[], []]);
    e.show("visible");
    // At once on showing (only the one that reads differently), then at the
    // next second of the shorter countdown.
    expect(c.changes).toEqual([[], [30_000]]);
    expect(vi.getTimerCount()).toBe(1);
    vi.advanceTimersByTime(1_000);
    expect(c.changes[1]).toEqual([30_000, 31_000]);
    c.release[1]();
    c.release[1]();
    // The longer countdown alone: its next minute.
    vi.advanceTimersByTime(28_999);
    expect(c.changes[0]).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(c.changes[0]).toEqual([60_000]);
    e.show("hidden");
    expect(vi.getTimerCount()).toBe(0);
    c.release[0]();
    expect(e.listeners.size).toBe(0);
    e.show("visible");
    expect(vi.getTimerCount()).toBe(0);
  });

  it("plans again when the broker's clock moves", () => {
    const e = env();
    const t = createTicker(e);
    const c = hold(t, [START + 600_000], e.now);
    // 40 s later by the broker's clock: "10 min" turns "9 min" in 20 s, not 60.
    e.shiftClock(40_000);
    t.plan();
    vi.advanceTimersByTime(20_000);
    expect(c.changes[0]).toEqual([20_000]);
    expect(c.shown(0)).toBe("expires in 9 min");
  });
});
