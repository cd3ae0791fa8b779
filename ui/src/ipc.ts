// The page's only way to the native core: named commands with one JSON object
// of arguments, and named events pushed by the core. Two transports exist: the
// desktop shell's script message handler and the loopback browser bridge.

import type { CommandArgs, CommandName, CommandResults, EventName, EventPayloads } from "./commands";

export type { CommandArgs, CommandName, CommandResults, EventName, EventPayloads } from "./commands";
export type Unlisten = () => void;
/** A handler of one event, given that event's payload. */
export type EventHandler<E extends EventName = EventName> = (payload: EventPayloads[E]) => void;
/** What a transport delivers: the payload as the core sent it, typed by `listen`. */
type RawHandler = (payload: unknown) => void;

export interface Transport {
  /** Resolves with the command's JSON result; rejects with its error string. */
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  /** Registration may complete later; resolves with the function that removes it. */
  listen(event: string, handler: RawHandler): Promise<Unlisten>;
  /** Label of the window this page runs in ("main", "approval-toast"). */
  windowLabel(): string;
}

interface WebkitBridge {
  /** Resolves with the command's answer as JSON text. */
  postMessage(msg: unknown): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { kestrovan?: WebkitBridge } };
    __KESTROVAN__?: { window?: string };
    __kestrovanEmit?: (name: string, payload: unknown) => void;
  }
}

/** Failures always reach callers as one string, the core's text unchanged. */
function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  if (e && typeof e === "object" && "message" in e) return String((e as { message: unknown }).message);
  return String(e);
}

/** Handlers per event name; shared by both transports for delivery. */
class HandlerTable {
  private table = new Map<string, Set<RawHandler>>();
  add(event: string, handler: RawHandler): { remove: Unlisten; first: boolean } {
    let set = this.table.get(event);
    const first = !set;
    if (!set) this.table.set(event, (set = new Set()));
    const entry: RawHandler = (p) => handler(p);
    set.add(entry);
    return {
      first,
      remove: () => {
        set!.delete(entry);
      },
    };
  }
  emit(event: string, payload: unknown) {
    for (const h of [...(this.table.get(event) ?? [])]) {
      try {
        h(payload);
      } catch (e) {
        console.error("event handler failed", event, e);
      }
    }
  }
}

export function desktopTransport(win: Window, bridge: WebkitBridge): Transport {
  const handlers = new HandlerTable();
  win.__kestrovanEmit = (name, payload) => handlers.emit(name, payload);
  return {
    async invoke(cmd, args) {
      let text: unknown;
      try {
        text = await bridge.postMessage({ cmd, args });
      } catch (e) {
        throw errorText(e);
      }
      return typeof text === "string" ? JSON.parse(text) : text;
    },
    async listen(event, handler) {
      return handlers.add(event, handler).remove;
    },
    windowLabel: () => win.__KESTROVAN__?.window || "main",
  };
}

export function bridgeTransport(win: Window): Transport {
  const params = new URLSearchParams(win.location.search);
  const token = params.get("token") ?? "";
  const label = params.get("window") || "main";
  const handlers = new HandlerTable();
  let source: EventSource | null = null;
  const subscribed = new Set<string>();

  function subscribe(event: string) {
    if (subscribed.has(event)) return;
    if (!source) {
      const q = new URLSearchParams({ window: label, token });
      source = new EventSource(`/ipc/events?${q.toString()}`);
    }
    subscribed.add(event);
    source.addEventListener(event, (e: Event) => {
      let payload: unknown = null;
      try {
        payload = JSON.parse((e as MessageEvent).data);
      } catch {
        payload = (e as MessageEvent).data;
      }
      handlers.emit(event, payload);
    });
  }

  return {
    async invoke(cmd, args) {
      let res: Response;
      try {
        res = await win.fetch("/ipc/invoke", {
          method: "POST",
          headers: { "Content-Type": "application/json", "X-Kestrovan-Token": token },
          body: JSON.stringify({ cmd, args, window: label }),
        });
      } catch (e) {
        throw errorText(e);
      }
      if (!res.ok) throw `http ${res.status}: ${await res.text().catch(() => "")}`;
      const body = await res.json();
      if (body && typeof body === "object" && "err" in body) throw errorText(body.err);
      return body?.ok ?? null;
    },
    async listen(event, handler) {
      const { remove } = handlers.add(event, handler);
      subscribe(event);
      return remove;
    },
    windowLabel: () => label,
  };
}

function defaultTransport(): Transport {
  const bridge = typeof window !== "undefined" ? window.webkit?.messageHandlers?.kestrovan : undefined;
  return bridge ? desktopTransport(window, bridge) : bridgeTransport(window);
}

let current: Transport | null = null;

function transport(): Transport {
  return (current ??= defaultTransport());
}

/** Replaces the transport (tests install a fake core here). */
export function setTransport(t: Transport | null) {
  current = t;
}

/** The arguments a command takes: optional when it has no required key. */
export type ArgsOf<C extends CommandName> = {} extends CommandArgs[C]
  ? [args?: CommandArgs[C]]
  : [args: CommandArgs[C]];

/**
 * Calls a command of the core's table by name; the type checker refuses other names and wrong
 * arguments, and knows the result as the core's table names it.
 */
export type Invoke = <C extends CommandName>(cmd: C, ...args: ArgsOf<C>) => Promise<CommandResults[C]>;

/** Listens to an event of the core's table; the handler gets that event's payload. */
export type Listen = <E extends EventName>(event: E, handler: EventHandler<E>) => Promise<Unlisten>;

// The transports pass JSON on as it came; the tables say what the core sends.
export const invoke: Invoke = (cmd, ...args) =>
  transport().invoke(cmd, args[0] ?? {}) as Promise<CommandResults[typeof cmd]>;

export const listen: Listen = (event, handler) => transport().listen(event, handler as RawHandler);

export function windowLabel(): string {
  return transport().windowLabel();
}
