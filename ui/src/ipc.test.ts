import { afterEach, describe, expect, it, vi } from "vitest";
import { bridgeTransport, desktopTransport } from "./ipc";

function fakeWindow(search: string, fetchImpl: (url: string, init: RequestInit) => Promise<Response>) {
  return { location: { search }, fetch: vi.fn(fetchImpl) } as unknown as Window & { fetch: ReturnType<typeof vi.fn> };
}

const json = (body: unknown, status = 200) => Promise.resolve(new Response(JSON.stringify(body), { status }));

class FakeEventSource {
  static last: FakeEventSource;
  handlers = new Map<string, (e: { data: string }) => void>();
  constructor(public url: string) {
    FakeEventSource.last = this;
  }
  addEventListener(name: string, h: (e: { data: string }) => void) {
    this.handlers.set(name, h);
  }
}

describe("bridge transport", () => {
  afterEach(() => vi.unstubAllGlobals());

  it("posts the command with the token and window of the page address", async () => {
    const win = fakeWindow("?token=tok-1&window=approval-toast", () => json({ ok: { a: 1 } }));
    const t = bridgeTransport(win);
    expect(t.windowLabel()).toBe("approval-toast");
    expect(await t.invoke("approval_toast_get", {})).toEqual({ a: 1 });
    const [url, init] = win.fetch.mock.calls[0];
    expect(url).toBe("/ipc/invoke");
    expect((init.headers as Record<string, string>)["X-Kestrovan-Token"]).toBe("tok-1");
    expect(JSON.parse(init.body as string)).toEqual({ cmd: "approval_toast_get", args: {}, window: "approval-toast" });
  });

  it.each([
    [() => json({ err: "no user-plane token; sign in again" }), "no user-plane token; sign in again"],
    [() => Promise.resolve(new Response("bad token", { status: 401 })), "http 401: bad token"],
    [() => Promise.reject(new TypeError("Failed to fetch")), "Failed to fetch"],
  ])("rejects with the error text unchanged (%#)", async (answer, want) => {
    const t = bridgeTransport(fakeWindow("?token=t", answer));
    await expect(t.invoke("user_me", {})).rejects.toBe(want);
  });

  it("reads named events from one stream for the window and stops delivering after unlisten", async () => {
    vi.stubGlobal("EventSource", FakeEventSource);
    const t = bridgeTransport(fakeWindow("?token=a b", () => json({ ok: null })));
    const got: unknown[] = [];
    const un = await t.listen("tray-verdict", (p) => got.push(p));
    await t.listen("approval-toast-done", () => undefined);
    const es = FakeEventSource.last;
    expect(es.url).toBe("/ipc/events?window=main&token=a+b");
    es.handlers.get("tray-verdict")!({ data: '{"requestId":"r1"}' });
    un();
    es.handlers.get("tray-verdict")!({ data: '{"requestId":"r2"}' });
    expect(got).toEqual([{ requestId: "r1" }]);
  });
});

describe("desktop transport", () => {
  it("posts {cmd, args}, parses the JSON text of the answer, turns a rejection into its message and takes the injected window label", async () => {
    const postMessage = vi
      .fn()
      .mockResolvedValueOnce('{"origin":null,"items":[{"a":"x \\"y\\""}]}')
      .mockResolvedValueOnce('"a text"')
      .mockResolvedValueOnce("null")
      .mockRejectedValueOnce(new Error("unauthorized"));
    const win = { __KESTROVAN__: { window: "approval-toast" } } as unknown as Window;
    const t = desktopTransport(win, { postMessage });
    expect(t.windowLabel()).toBe("approval-toast");
    expect(await t.invoke("load_session", {})).toEqual({ origin: null, items: [{ a: 'x "y"' }] });
    expect(postMessage).toHaveBeenCalledWith({ cmd: "load_session", args: {} });
    expect(await t.invoke("oauth_start_cmd", {})).toBe("a text");
    expect(await t.invoke("oauth_cancel_cmd", {})).toBeNull();
    await expect(t.invoke("user_me", {})).rejects.toBe("unauthorized");
  });

  it("delivers events emitted by the shell to the listeners of that name", async () => {
    const win = {} as Window;
    const t = desktopTransport(win, { postMessage: vi.fn() });
    const got: unknown[] = [];
    const un = await t.listen("approval-toast-payload", (p) => got.push(p));
    win.__kestrovanEmit!("approval-toast-payload", { extraCount: 1 });
    win.__kestrovanEmit!("tray-verdict", { x: 1 });
    un();
    win.__kestrovanEmit!("approval-toast-payload", { extraCount: 2 });
    expect(got).toEqual([{ extraCount: 1 }]);
    expect(t.windowLabel()).toBe("main");
  });
});
