// A scriptable stand-in for the native core: records every command, answers
// from per-command handlers, and delivers events to registered listeners.

import { COMMAND_NAMES, unknownCommandText, type CommandName } from "../commands";
import type { EventName, EventPayloads, Listen } from "../ipc";
import { guardedStorage, type Store } from "../lib/prefs";
import { createStore, type Deps } from "../store";

export type Handler = (args: Record<string, unknown>) => unknown | Promise<unknown>;
type Delivery = (payload: unknown) => void;

export class FakeCore {
  calls: { cmd: string; args: Record<string, unknown> }[] = [];
  handlers = new Map<string, Handler>();
  listeners = new Map<string, Set<Delivery>>();

  on(cmd: CommandName, h: Handler): this {
    this.handlers.set(cmd, h);
    return this;
  }

  /** Makes `cmd` fail with `message`. */
  fail(cmd: CommandName, message: string): this {
    return this.on(cmd, () => Promise.reject(message));
  }

  /** The core's approval settings, kept as the core keeps them unless a test scripts the commands. */
  settings = { approvalMethod: "confirm", systemAuthentication: "never", stored: false, problem: "" };

  invoke = async (cmd: string, args: Record<string, unknown> = {}): Promise<any> => {
    this.calls.push({ cmd, args });
    // Like the core, a name outside the command table is refused.
    if (!(COMMAND_NAMES as readonly string[]).includes(cmd)) throw unknownCommandText(cmd);
    const h = this.handlers.get(cmd);
    if (h) return await h(args);
    if (cmd === "approval_settings_get") return { ...this.settings };
    if (cmd === "approval_settings_set") {
      this.settings = { ...this.settings, ...args, stored: true, problem: "" };
      return { ...this.settings };
    }
    if (cmd === "approval_method_for")
      return this.settings.systemAuthentication === "never" ? this.settings.approvalMethod : "biometric";
    return null;
  };

  listen: Listen = async (event, handler) => {
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    const delivery = handler as Delivery;
    set.add(delivery);
    return () => void set!.delete(delivery);
  };

  /** Sends an event as the core would; the payload is typed by the event table. */
  emit<E extends EventName>(event: E, payload: EventPayloads[E]) {
    for (const h of this.listeners.get(event) ?? []) h(payload);
  }

  named(cmd: CommandName) {
    return this.calls.filter((c) => c.cmd === cmd);
  }
}

export function memoryPrefs(initial: Record<string, string> = {}): Store & { data: Map<string, string> } {
  const data = new Map(Object.entries(initial));
  return Object.assign(
    guardedStorage(
      () =>
        ({
          getItem: (k: string) => data.get(k) ?? null,
          setItem: (k: string, v: string) => void data.set(k, v),
          removeItem: (k: string) => void data.delete(k),
        }) as unknown as Storage,
    ),
    { data },
  );
}

export const ENROLLMENT = {
  device_id: "dev-1",
  token_expires_at: "",
  profile_id: "prof-1",
  identity_id: "ident-1",
  enrollment_assurance: "oauth_pkce",
  host_instance: "host-1",
};

export function item(id: string, payload: Record<string, unknown> = {}) {
  return {
    request_id: id,
    payload_hash: `hash-${id}`,
    host_instance: "",
    profile_id: null,
    payload: { nonce: `nonce-${id}`, plugin: "files", action: "write", ...payload },
  };
}

/** Lets pending promise chains run to their end. */
export async function settle(times = 5) {
  for (let i = 0; i < times; i++) await Promise.resolve();
  await new Promise((r) => setTimeout(r, 0));
}

export function makeStore(core: FakeCore, overrides: Partial<Deps> = {}) {
  return createStore({
    invoke: core.invoke,
    listen: core.listen,
    prefs: memoryPrefs(),
    confirm: async () => true,
    now: () => new Date("2026-03-07T09:05:00.000Z"),
    search: "",
    ...overrides,
  });
}
