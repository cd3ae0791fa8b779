import { describe, expect, it } from "vitest";
import type { Invoke } from "../../ipc";
import type { Store } from "../../lib/prefs";
import { createDesktopSwitches, NOTIFICATIONS_KEY } from "./desktopSwitches";

function memory(initial: Record<string, string> = {}): Store {
  const m = new Map(Object.entries(initial));
  return { get: (k) => m.get(k) ?? null, set: (k, v) => void m.set(k, v), remove: (k) => void m.delete(k) };
}

describe("desktop switches", () => {
  it("notifications are on by default, remembered, and told to the core", async () => {
    const calls: [string, unknown][] = [];
    const invoke = async (cmd: string, args?: Record<string, unknown>) => void calls.push([cmd, args]) as any;
    const prefs = memory();
    const s = createDesktopSwitches(invoke as unknown as Invoke, prefs);
    expect(s.notifications.value).toBe(true);
    s.tellNotifications();
    s.setNotifications(false);
    expect(prefs.get(NOTIFICATIONS_KEY)).toBe("0");
    expect(createDesktopSwitches(invoke as unknown as Invoke, prefs).notifications.value).toBe(false);
    expect(calls).toEqual([
      ["notifications_set_enabled", { enabled: true }],
      ["notifications_set_enabled", { enabled: false }],
    ]);
  });

  it("start at login shows what the core reads from the entry, also after a failed change", async () => {
    let entry = false;
    const invoke = async (cmd: string, args?: Record<string, unknown>): Promise<any> => {
      if (cmd === "autostart_get") return { enabled: entry };
      if (cmd === "autostart_set") {
        entry = !!args?.enabled;
        return { enabled: entry };
      }
    };
    const s = createDesktopSwitches(invoke as unknown as Invoke, memory());
    await s.loadStartAtLogin();
    expect(s.startAtLogin.value).toBe(false);
    await s.setStartAtLogin(true);
    expect(s.startAtLogin.value).toBe(true);
    entry = false; // removed by hand
    await s.loadStartAtLogin();
    expect(s.startAtLogin.value).toBe(false);

    const failing = createDesktopSwitches(
      (async (cmd: string): Promise<any> => {
        if (cmd === "autostart_set") throw new Error("cannot create /x/autostart");
        return { enabled: false };
      }) as unknown as Invoke,
      memory(),
    );
    await failing.setStartAtLogin(true);
    expect(failing.error.value).toContain("cannot create");
    expect(failing.startAtLogin.value).toBe(false);
  });

  it("tells whether the windows ignore made-up input, and not when the core cannot say", async () => {
    for (const [answer, shown] of [
      [{ ignored: true }, true],
      [{ ignored: false }, false],
      [new Error("unknown command"), false],
    ] as const) {
      const s = createDesktopSwitches(
        (async (cmd: string): Promise<any> => {
          if (cmd !== "synthetic_input_get") return undefined;
          if (answer instanceof Error) throw answer;
          return answer;
        }) as unknown as Invoke,
        memory(),
      );
      await s.loadSyntheticInput();
      expect(s.syntheticInputIgnored.value).toBe(shown);
    }
  });
});
