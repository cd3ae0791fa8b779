import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { contextLine } from "./helpers";
import { createTicker } from "./ticker";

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

/** Milliseconds after START at which the ticker woke its holders. */
function wakes(t: ReturnType<typeof createTicker>) {
  const at: number[] = [];
  let first = true;
  t.tick.subscribe(() => {
    if (!first) at.push(Date.now() - START);
    first = false;
  });
  return at;
}

describe("shared ticker", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(START);
  });
  afterEach(() => vi.useRealTimers());

  // Countdowns (ms left at START) watched for `span` ms: the ticker wakes
  // exactly when one of them reads differently, and at no other time.
  it.each([
    [[600_000], 600_000],
    [[200_500, 130_250], 210_000],
    [[90_000, 90_400, 3_000_000], 100_000],
  ])("for countdowns %j wakes only when one changes, over %i ms", (lefts, span) => {
    const t = createTicker(env());
    const at = wakes(t);
    for (const left of lefts) t.hold(START + left);
    vi.advanceTimersByTime(span);
    const want: number[] = [];
    for (let ms = 1; ms <= span; ms++) {
      const changed = lefts.some(
        (left) =>
          contextLine({ requestedBy: null, expiresAt: START + left }, START + ms) !==
          contextLine({ requestedBy: null, expiresAt: START + left }, START + ms - 1),
      );
      if (changed) want.push(ms);
    }
    expect(at).toEqual(want);
  });

  it("wakes once a minute above two minutes left, every second below, and stops at expiry", () => {
    const t = createTicker(env());
    const at = wakes(t);
    t.hold(START + 600_000);
    vi.advanceTimersByTime(480_000);
    expect(at).toEqual([60_000, 120_000, 180_000, 240_000, 300_000, 360_000, 420_000, 480_000]);
    vi.advanceTimersByTime(120_000);
    expect(at).toHaveLength(8 + 120);
    expect(t.running()).toBe(false);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("keeps no timer while hidden or unheld, and catches up when shown again", () => {
    const e = env("hidden");
    const t = createTicker(e);
    const at = wakes(t);
    const a = t.hold(START + 600_000);
    const b = t.hold(START + 90_000);
    expect(vi.getTimerCount()).toBe(0);
    vi.advanceTimersByTime(30_000);
    expect(at).toEqual([]);
    e.show("visible");
    // At once on showing, then at the next second of the shorter countdown.
    expect(at).toEqual([30_000]);
    expect(vi.getTimerCount()).toBe(1);
    vi.advanceTimersByTime(1_000);
    expect(at).toEqual([30_000, 31_000]);
    b();
    b();
    // The longer countdown alone: its next minute.
    vi.advanceTimersByTime(28_999);
    expect(at).toHaveLength(2);
    vi.advanceTimersByTime(1);
    expect(at).toEqual([30_000, 31_000, 60_000]);
    e.show("hidden");
    expect(vi.getTimerCount()).toBe(0);
    a();
    expect(e.listeners.size).toBe(0);
    e.show("visible");
    expect(vi.getTimerCount()).toBe(0);
    expect(at).toHaveLength(3);
  });

  it("plans again when the broker's clock moves", () => {
    const e = env();
    const t = createTicker(e);
    const at = wakes(t);
    t.hold(START + 600_000);
    // 40 s later by the broker's clock: "10 min" turns "9 min" in 20 s, not 60.
    e.shiftClock(40_000);
    t.plan();
    vi.advanceTimersByTime(20_000);
    expect(at).toEqual([20_000]);
  });
});
