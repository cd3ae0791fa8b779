import { describe, expect, it } from "vitest";
import { createTicker } from "./ticker";

function env(state: "visible" | "hidden" = "visible") {
  const listeners = new Set<() => void>();
  const timers = new Map<number, () => void>();
  let next = 0;
  const doc = {
    visibilityState: state as DocumentVisibilityState,
    addEventListener: (_: string, fn: () => void) => listeners.add(fn),
    removeEventListener: (_: string, fn: () => void) => listeners.delete(fn),
  };
  return {
    doc: doc as never,
    timers,
    listeners,
    setInterval: (fn: () => void) => (timers.set(++next, fn), next),
    clearInterval: (id: unknown) => timers.delete(id as number),
    show(v: "visible" | "hidden") {
      doc.visibilityState = v;
      for (const fn of [...listeners]) fn();
    },
  };
}

describe("shared ticker", () => {
  it("runs one timer for all holders, only while held", () => {
    const e = env();
    const t = createTicker(e);
    expect(t.running()).toBe(false);
    const a = t.hold();
    const b = t.hold();
    expect(e.timers.size).toBe(1);
    const before = t.tick.value;
    [...e.timers.values()][0]!();
    expect(t.tick.value).toBe(before + 1);
    a();
    a();
    expect(t.running()).toBe(true);
    b();
    expect(e.timers.size).toBe(0);
    expect(e.listeners.size).toBe(0);
  });

  it("keeps no timer while the window is hidden and catches up when it shows again", () => {
    const e = env("hidden");
    const t = createTicker(e);
    const release = t.hold();
    expect(e.timers.size).toBe(0);
    const before = t.tick.value;
    e.show("visible");
    expect(e.timers.size).toBe(1);
    expect(t.tick.value).toBe(before + 1);
    e.show("hidden");
    expect(e.timers.size).toBe(0);
    release();
    e.show("visible");
    expect(e.timers.size).toBe(0);
  });
});
