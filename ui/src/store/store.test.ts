import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ENROLLMENT, FakeCore, item, makeStore, memoryPrefs } from "../test/fakeCore";
import { KEYS } from "../lib/prefs";
import type { AppStore } from ".";
import type { PendingChanged, WatchStatus } from "../records";
import { sameJson } from "./approvals";
import { brokerNow, setServerOffset } from "../lib/clock";

const SESSION = {
  device: ENROLLMENT,
  has_device_key: true,
  has_device_token: true,
  has_user_token: true,
  origin: "http://broker.test",
};

/** A core whose pending list the test controls. */
function coreWithQueue(initial: ReturnType<typeof item>[] = []) {
  const core = new FakeCore();
  const queue = { items: initial };
  core.on("load_session", () => SESSION);
  core.on("list_pending", () => ({ items: queue.items, server_time: null }));
  core.on("user_me", () => ({
    identity_id: "ident-1",
    display_name: "Ada",
    primary_email: "ada@x.test",
    profile_id: "prof-1",
  }));
  core.on("user_activity", () => ({ items: [] }));
  core.on("user_devices", () => ({ items: [] }));
  core.on("user_plugins", () => ({ items: [] }));
  core.on("user_policies", () => ({ items: [] }));
  return { core, queue };
}

const flush = () => vi.advanceTimersByTimeAsync(0);

async function startedStore(core: FakeCore, overrides = {}) {
  const win = new EventTarget();
  const doc = Object.assign(new EventTarget(), { visibilityState: "visible" as DocumentVisibilityState });
  const s = makeStore(core, { win: win as never, doc: doc as never, ...overrides });
  const stop = s.start();
  await s.bootstrap();
  await flush();
  return { s, stop, win, doc };
}

describe("pending list from the native watcher", () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  const changed = (items: ReturnType<typeof item>[], extra: Partial<PendingChanged> = {}): PendingChanged => ({
    items,
    status: { state: "online", message: null, detail: null, retryInSeconds: null },
    serverOffsetMs: 0,
    settled: [],
    ...extra,
  });

  it("fetches once when the main view opens, runs no timer, and asks the watcher on focus and visibility", async () => {
    const { core } = coreWithQueue([item("a")]);
    const { s, stop, win, doc } = await startedStore(core);
    const polls = () => core.named("list_pending").length;
    const nudges = () => core.named("pending_watch_now").length;
    expect(s.phase.value).toBe("app");
    expect(polls()).toBe(1);
    expect(s.pending.value.map((i) => i.request_id)).toEqual(["a"]);
    expect(core.named("pending_watch_configure").at(-1)!.args).toEqual({ approvalMethod: "confirm" });

    await vi.advanceTimersByTimeAsync(60_000);
    expect(polls()).toBe(1);
    // Once at entry, when the page listens: the watcher's first report may have come before.
    expect(nudges()).toBe(1);
    expect(vi.getTimerCount()).toBe(0);

    win.dispatchEvent(new Event("focus"));
    doc.visibilityState = "hidden";
    doc.dispatchEvent(new Event("visibilitychange"));
    doc.visibilityState = "visible";
    doc.dispatchEvent(new Event("visibilitychange"));
    await flush();
    expect(nudges()).toBe(3);
    expect(polls()).toBe(1);

    s.setMethod("biometric");
    await flush();
    expect(core.named("pending_watch_configure").at(-1)!.args).toEqual({ approvalMethod: "biometric" });

    stop();
    win.dispatchEvent(new Event("focus"));
    await flush();
    expect(nudges()).toBe(3);
  });

  it("at entry takes the watcher's current state and the clock of its own fetch", async () => {
    // The session was refused before the page listened: the watcher's one
    // report is gone, and it reports nothing new while the state holds.
    const { core } = coreWithQueue([item("a")]);
    const revoked: WatchStatus = {
      state: "revoked",
      message: "This computer's session was revoked or has expired.",
      detail: "unauthorized",
      retryInSeconds: null,
    };
    core.fail("list_pending", "unauthorized");
    core.on("pending_watch_now", () =>
      core.emit("pending-changed", changed([], { status: revoked, serverOffsetMs: 90_000 })),
    );
    core.emit("pending-changed", changed([], { status: revoked }));
    const { s } = await startedStore(core);
    expect(s.watch.value).toEqual(revoked);
    expect(brokerNow() - Date.now()).toBe(90_000);
    setServerOffset(0);

    // The list fetched at entry sets the clock too.
    core.on("list_pending", () => ({ items: [item("a")], server_time: new Date(Date.now() + 90_000).toISOString() }));
    core.on("pending_watch_now", () => undefined);
    const { s: other } = await startedStore(core);
    expect(other.pending.value.map((i) => i.request_id)).toEqual(["a"]);
    expect(Math.abs(brokerNow() - Date.now() - 90_000)).toBeLessThan(1000);
    setServerOffset(0);
  });

  it("takes the watcher's event: list, state, clock offset; never pushes to the tray or the toast", async () => {
    const { core } = coreWithQueue();
    const { s } = await startedStore(core);
    core.emit("pending-changed", changed([item("a"), item("b")], { serverOffsetMs: -120_000 }));
    expect(s.pending.value.map((i) => i.request_id)).toEqual(["a", "b"]);
    expect(s.announcement.value?.text).toBe("New approval request: files · write and 1 more.");
    expect(brokerNow() - Date.now()).toBe(-120_000);
    for (const cmd of [
      "tray_set_pending_count",
      "tray_set_pending_items",
      "approval_toast_show",
      "approval_toast_hide",
    ])
      expect(core.named(cmd as never)).toHaveLength(0);

    const offline: WatchStatus = {
      state: "offline",
      message: "Can't reach broker.test. Retrying in 5 s.",
      detail: "http transport: refused",
      retryInSeconds: 5,
    };
    core.emit("pending-changed", changed([item("a"), item("b")], { status: offline }));
    expect(s.watch.value).toEqual(offline);
    expect(s.error.value).toBeNull();
    setServerOffset(0);
  });

  it("publishes nothing for an event whose list equals the last one", async () => {
    const { core } = coreWithQueue([item("a"), item("b")]);
    const { s } = await startedStore(core);
    const shown = s.pending.value;
    const published: unknown[] = [];
    const unsubscribe = s.pending.subscribe((v) => published.push(v));
    // The same list with its members in another order, as the shell sends it.
    const reversed = shown.map((i) => Object.fromEntries(Object.entries(i).reverse()));
    core.emit("pending-changed", changed(reversed as never));
    expect(s.pending.value).toBe(shown);
    expect(published).toEqual([shown]);
    core.emit("pending-changed", changed([item("a"), item("b", { summary: "Now with a summary" })]));
    expect(published).toHaveLength(2);
    unsubscribe();
  });

  it("closes the detail with a note when the open request leaves the queue", async () => {
    const { core } = coreWithQueue([item("req_0123456789abcdef"), item("b")]);
    const { s } = await startedStore(core);
    s.openRequest(s.pending.value[0]);
    core.emit("pending-changed", changed([item("b")]));
    expect(s.selected.value).toBeNull();
    expect(s.note.value).toBe("Request req_0123456789… left the queue (decided or expired on this account).");
  });

  it.each(["revoked", "signed-out"] as const)(
    "closes the detail without a note when the session is %s",
    async (state) => {
      const { core } = coreWithQueue([item("a")]);
      const { s } = await startedStore(core);
      s.openRequest(s.pending.value[0]);
      s.note.value = null;
      core.emit(
        "pending-changed",
        changed([], { status: { state, message: null, detail: null, retryInSeconds: null } }),
      );
      expect(s.selected.value).toBeNull();
      expect(s.note.value).toBeNull();
    },
  );

  it("a revoked session empties the list and offers the browser sign-in again", async () => {
    const { core } = coreWithQueue([item("a")]);
    core.on("oauth_start_cmd", () => ({ authUrl: "https://b/auth" }));
    core.on("oauth_finish_cmd", () => ENROLLMENT);
    const { s } = await startedStore(core);
    const revoked: WatchStatus = {
      state: "revoked",
      message: "This computer's session was revoked or has expired.",
      detail: "unauthorized",
      retryInSeconds: null,
    };
    core.emit("pending-changed", changed([], { status: revoked }));
    expect(s.pending.value).toEqual([]);
    expect(s.watch.value.state).toBe("revoked");
    await s.signInAgain();
    await flush();
    expect(core.named("oauth_start_cmd")[0].args).toEqual({ origin: "http://broker.test" });
    expect(s.phase.value).toBe("app");
    expect(s.watch.value.state).toBe("online");
    expect(s.note.value).toBe("Signed in and enrolled.");
  });

  it("says a verdict whose answer was lost may have been recorded, in place of its error", async () => {
    const { core } = coreWithQueue([item("a")]);
    core.fail("submit_verdict_cmd", "http transport: the request was sent and may have arrived");
    const { s } = await startedStore(core);
    await s.decide(s.pending.value[0], "denied");
    expect(s.error.value).toContain("may have arrived");
    // Background work the user did not start never clears the verdict's error.
    core.emit("pending-changed", changed([item("a")], { serverOffsetMs: 5000 }));
    await s.refreshPending({ keepBanner: true, background: true });
    expect(s.error.value).toContain("may have arrived");
    const text = "The approval of a may have been recorded: the request is no longer pending.";
    core.emit("pending-changed", changed([], { settled: [text] }));
    expect(s.error.value).toBeNull();
    expect(s.note.value).toBe(text);
    setServerOffset(0);
  });

  it("keeps the note of a lost answer that came before the verdict's own failure", async () => {
    // The page may hear the watcher's event before the answer of the command
    // that caused it: a reply's promise settles in a later task.
    const { core } = coreWithQueue([item("request-0123456789"), item("b")]);
    const text = "The denial of request-012345… may have been recorded: the request is no longer pending.";
    core.on("submit_verdict_cmd", () => {
      core.emit("pending-changed", changed([item("b")], { settled: [text] }));
      return Promise.reject("http transport: the request was sent and may have arrived");
    });
    const { s } = await startedStore(core);
    await s.decide(s.pending.value[0], "denied");
    expect(s.error.value).toBeNull();
    expect(s.note.value).toBe(text);
    // Another request's failure still shows.
    core.fail("submit_verdict_cmd", "http 409: conflict");
    await s.decide(s.pending.value[0], "denied");
    expect(s.error.value).toBe("http 409: conflict");
  });

  it("an explicit refresh shows its failure and keeps the previous list", async () => {
    const { core } = coreWithQueue([item("a")]);
    const { s } = await startedStore(core);
    core.fail("list_pending", "http 502: bad gateway");
    await s.refreshPending();
    expect(s.error.value).toBe("http 502: bad gateway");
    expect(s.pending.value.map((i) => i.request_id)).toEqual(["a"]);
  });

  it("keeps the sign-in note through the first fetch and loads of the main view", async () => {
    const { core } = coreWithQueue();
    core.on("load_session", () => ({
      device: null,
      has_device_key: false,
      has_device_token: false,
      has_user_token: false,
      origin: null,
    }));
    core.on("oauth_finish_cmd", () => ENROLLMENT);
    const { s } = await startedStore(core);
    expect(s.phase.value).toBe("enroll");
    expect(core.named("list_pending")).toHaveLength(0);
    await s.startOAuth();
    await flush();
    expect(s.phase.value).toBe("app");
    expect(s.view.value).toBe("dashboard");
    expect(s.note.value).toBe("Signed in and enrolled.");
    expect(core.named("list_pending")).toHaveLength(1);
    expect(core.named("user_me")).toHaveLength(1);
    expect(core.named("user_activity")).toHaveLength(1);
  });
});

describe("loads that follow the view", () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  // The profile is loaded when the main view is entered and when the user
  // token arrives, not again each time the Profile view opens: that extra load
  // cleared the banner and marked the page busy for nothing.
  it.each([
    ["history", ["user_activity"]],
    ["devices", ["user_devices"]],
    ["policies", ["user_policies"]],
    ["connect", ["connect_recipe_cmd"]],
    ["profile", []],
    ["approvals", []],
  ] as const)("entering %s runs %j and nothing else", async (view, expected) => {
    const { core } = coreWithQueue();
    const { s } = await startedStore(core);
    s.setView("approvals");
    await flush();
    s.setNote("Profile saved.");
    const before = core.calls.length;
    s.setView(view);
    await flush();
    expect(core.calls.slice(before).map((c) => c.cmd)).toEqual(expected);
    if (expected.length === 0) {
      expect(s.note.value).toBe("Profile saved.");
      expect(s.busy.value).toBeNull();
    }
  });
});

describe("runAction", () => {
  it("marks busy, clears the banner, and reports a failure as the error", async () => {
    const s = makeStore(new FakeCore());
    s.setError("old error");
    s.setNote("old note");
    let release!: (v: string) => void;
    const run = s.runAction("me", () => new Promise<string>((r) => (release = r)));
    expect(s.busy.value).toBe("me");
    expect(s.error.value).toBeNull();
    expect(s.note.value).toBeNull();
    release("done");
    expect(await run).toEqual({ value: "done" });
    expect(s.busy.value).toBeNull();

    expect(await s.runAction("devices", () => Promise.reject("unauthorized"))).toBeNull();
    expect(s.error.value).toBe("unauthorized");
    expect(s.busy.value).toBeNull();
  });

  it("keeps the banner when asked, and a null result still counts as success", async () => {
    const s = makeStore(new FakeCore());
    s.setNote("Profile saved.");
    expect(await s.runAction("me", async () => null, { keepBanner: true })).toEqual({ value: null });
    expect(s.note.value).toBe("Profile saved.");
  });

  it("uses one busy marker: the call that ends first clears it", async () => {
    const s = makeStore(new FakeCore());
    let endFirst!: () => void;
    const first = s.runAction("pending", () => new Promise<void>((r) => (endFirst = r)));
    const second = s.runAction("history", () => new Promise<void>(() => undefined));
    expect(s.busy.value).toBe("history");
    endFirst();
    await first;
    expect(s.busy.value).toBeNull();
    void second;
  });
});

describe("browser sign-in", () => {
  function signInStore() {
    const core = new FakeCore();
    const s = makeStore(core);
    s.origin.value = "  http://broker.test  ";
    return { core, s };
  }

  it("shows the waiting screen before the first command and stores the trimmed origin", async () => {
    const { core, s } = signInStore();
    let waitingAtStart = false;
    core.on("oauth_start_cmd", () => {
      waitingAtStart = s.oauthWaiting.value && s.busy.value === "oauth";
      return { authorizeUrl: "http://x", redirectUri: "http://127.0.0.1:1/cb" };
    });
    core.on("oauth_finish_cmd", () => ENROLLMENT);
    await s.startOAuth();
    expect(waitingAtStart).toBe(true);
    expect(core.named("oauth_start_cmd")[0].args).toEqual({ origin: "http://broker.test" });
    expect(core.named("oauth_finish_cmd")[0].args).toEqual({ label: "Kestrovan Desktop" });
    expect(s.deps.prefs.get(KEYS.origin)).toBe("http://broker.test");
    expect(s.enrollment.value).toEqual(ENROLLMENT);
    expect(s.hasUserToken.value).toBe(true);
    expect(s.oauthWaiting.value).toBe(false);
    expect(s.busy.value).toBeNull();
  });

  it("adopts the origin as the core read it, so later calls never carry the typed text", async () => {
    vi.useFakeTimers();
    const { core } = coreWithQueue();
    core.on("load_session", () => ({ ...SESSION, device: null, has_device_key: false, origin: null }));
    const { s, stop } = await startedStore(core);
    s.origin.value = " broker.example.com ";
    core.on("oauth_start_cmd", () => ({
      authorizeUrl: "https://broker.example.com/oauth/authorize",
      redirectUri: "http://127.0.0.1:1/oauth/callback",
      origin: "https://broker.example.com",
    }));
    core.on("oauth_finish_cmd", () => ENROLLMENT);
    await s.startOAuth();
    expect(core.named("oauth_start_cmd")[0].args).toEqual({ origin: "broker.example.com" });
    expect(s.origin.value).toBe("https://broker.example.com");
    expect(s.deps.prefs.get(KEYS.origin)).toBe("https://broker.example.com");
    await flush();
    expect(core.named("list_pending").at(-1)?.args).toEqual({ origin: "https://broker.example.com" });
    stop();
    vi.useRealTimers();
  });

  it("shows why a stored session cannot be read at start", async () => {
    const core = new FakeCore();
    core.fail("load_session", "the stored broker address is not allowed (x); sign out and sign in again");
    const s = makeStore(core);
    await s.bootstrap();
    expect(s.phase.value).toBe("enroll");
    expect(s.error.value).toBe("the stored broker address is not allowed (x); sign out and sign in again");
  });

  it("sends the start only after the waiting screen has been painted", async () => {
    const core = new FakeCore();
    let paint!: () => void;
    const s = makeStore(core, { painted: () => new Promise<void>((done) => (paint = done)) });
    s.origin.value = "https://broker.test";
    core.on("oauth_finish_cmd", () => ENROLLMENT);
    const run = s.startOAuth();
    await Promise.resolve();
    expect(s.oauthWaiting.value).toBe(true);
    expect(core.named("oauth_start_cmd")).toHaveLength(0);
    paint();
    await run;
    expect(core.named("oauth_start_cmd")).toHaveLength(1);
    expect(s.enrollment.value).toEqual(ENROLLMENT);
  });

  it.each([
    ["access_denied: the user pressed Cancel", { note: "Sign-in cancelled.", error: null }],
    ["sign-in CANCELLED", { note: "Sign-in cancelled.", error: null }],
    ["connect: connection refused", { note: null, error: "connect: connection refused" }],
  ])("a finish failing with %j", async (message, want) => {
    const { core, s } = signInStore();
    core.fail("oauth_finish_cmd", message);
    await s.startOAuth();
    expect({ note: s.note.value, error: s.error.value }).toEqual(want);
    expect(s.phase.value).not.toBe("app");
    expect(s.oauthWaiting.value).toBe(false);
    expect(s.busy.value).toBeNull();
    expect(core.named("oauth_cancel_cmd")).toHaveLength(1);
  });

  it("cancel during the wait leaves the note once the finish is denied", async () => {
    const { core, s } = signInStore();
    let deny!: (e: string) => void;
    core.on("oauth_finish_cmd", () => new Promise((_r, rej) => (deny = rej)));
    const run = s.startOAuth();
    await Promise.resolve();
    await Promise.resolve();
    s.cancelOAuth();
    expect(s.oauthWaiting.value).toBe(false);
    expect(s.note.value).toBe("Sign-in cancelled.");
    deny("access_denied");
    await run;
    expect(s.note.value).toBe("Sign-in cancelled.");
    expect(s.error.value).toBeNull();
  });

  it("enrolls with a pasted lab token", async () => {
    const { core, s } = signInStore();
    core.on("enroll_device_cmd", () => ENROLLMENT);
    s.labToken.value = "  tok  ";
    await s.enrollWithToken();
    expect(core.named("enroll_device_cmd")[0].args).toEqual({
      origin: "http://broker.test",
      userToken: "tok",
      label: "Kestrovan Desktop",
      stepUp: "password_totp",
    });
    expect(s.phase.value).toBe("app");
    expect(s.labToken.value).toBe("");
  });
});

describe("decisions from the detail", () => {
  async function detailStore(method: string, opts: { confirm?: boolean; quiet?: boolean } = {}) {
    const core = new FakeCore();
    core.settings.approvalMethod = method;
    core.on("submit_verdict_cmd", (a) => ({ request_id: a.requestId, decision: a.decision, status: "accepted" }));
    core.on("list_pending", () => ({ items: [] }));
    const confirm = vi.fn(async () => opts.confirm ?? true);
    const prefs = memoryPrefs({ [KEYS.approvalMethod]: method, [KEYS.quietAfterApprove]: opts.quiet ? "1" : "0" });
    const s = makeStore(core, { confirm, prefs });
    s.enrollment.value = ENROLLMENT;
    s.hasUserToken.value = true;
    s.origin.value = " http://broker.test ";
    const it = item("r1", { summary: "Write the report", risk_label: "write" });
    s.openRequest(it);
    return { core, s, confirm, it };
  }

  it("confirms with the dialog text, then submits and closes the detail with the note", async () => {
    const { core, s, confirm, it } = await detailStore("confirm");
    expect(await s.decide(it, "approved")).toBe(true);
    expect(confirm).toHaveBeenCalledWith("Approve this Kestrovan action?\n\nwrite · files · write\nWrite the report");
    expect(core.named("submit_verdict_cmd")[0].args).toEqual({
      origin: "http://broker.test",
      deviceId: "dev-1",
      requestId: "r1",
      payloadHash: "hash-r1",
      profileId: "prof-1",
      hostInstance: "host-1",
      nonce: "nonce-r1",
      decision: "approved",
      remember: false,
      quietMinutes: 0,
      plugin: "files",
      tool: "write",
    });
    expect(s.note.value).toBe("approved · r1");
    expect(s.selected.value).toBeNull();
    // The watcher is asked to poll at once; the page fetches nothing itself.
    expect(core.named("list_pending")).toHaveLength(0);
    expect(core.named("pending_watch_now")).toHaveLength(1);
  });

  // With system authentication the core asks before it signs: its refusal
  // is the verdict's failure, and the page asks nothing itself.
  it.each([
    ["confirm", { confirm: false }, null, null, 0],
    ["biometric", { bio: "biometric_denied" }, "Biometric cancelled. Approval not sent.", null, 1],
    ["biometric", { bio: "no biometric hardware" }, null, "no biometric hardware", 1],
  ])("method %s that does not pass (%j) is not accepted", async (method, how, note, error, asked) => {
    const { core, s, it } = await detailStore(method, { confirm: "confirm" in how ? how.confirm : true });
    if ("bio" in how) core.fail("submit_verdict_cmd", how.bio);
    expect(await s.decide(it, "approved")).toBe(false);
    expect(core.named("submit_verdict_cmd")).toHaveLength(asked);
    expect(core.named("local_biometric_confirm")).toHaveLength(0);
    expect({ note: s.note.value, error: s.error.value }).toEqual({ note, error });
    expect(s.selected.value).toBe(it);
  });

  it("takes the method from the core, not from the page's copy", async () => {
    const { core, s, it, confirm } = await detailStore("simple");
    core.settings.systemAuthentication = "every_approval";
    expect(await s.decide(it, "approved")).toBe(true);
    expect(core.named("approval_method_for")[0].args).toEqual({ requestId: "r1" });
    expect(confirm).not.toHaveBeenCalled();
    expect(core.named("local_biometric_confirm")).toHaveLength(0);
    core.settings.systemAuthentication = "never";
    core.settings.approvalMethod = "confirm";
    s.openRequest(it);
    expect(await s.decide(it, "approved")).toBe(true);
    expect(confirm).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["approved", false, 30, true, true, 30],
    ["approved", true, 0, false, false, 15],
    ["approved", false, 0, false, false, 0],
    ["approved", true, 30, false, false, 30],
    ["denied", true, 60, true, false, 0],
  ])(
    "%s with quiet preference %j, chip %j, remember %j sends remember %j and quiet %j",
    async (decision, quietPref, chip, remember, sentRemember, sentQuiet) => {
      const { core, s, confirm, it } = await detailStore("confirm", { quiet: quietPref });
      s.detailQuiet.value = chip;
      s.detailRemember.value = remember;
      await s.decide(it, decision as "approved" | "denied");
      const args = core.named("submit_verdict_cmd")[0].args;
      expect({ remember: args.remember, quietMinutes: args.quietMinutes }).toEqual({
        remember: sentRemember,
        quietMinutes: sentQuiet,
      });
      expect(confirm).toHaveBeenCalledTimes(decision === "denied" ? 0 : 1);
      expect(core.named("user_policies")).toHaveLength(sentRemember ? 1 : 0);
    },
  );

  it("refuses a decision for another request than the detail shows", async () => {
    const { core, s, it } = await detailStore("simple");
    for (const drawn of ["r2", "r1"]) {
      if (drawn === "r1") s.openRequest(item("r2"));
      expect(await s.decide(it, "denied", drawn)).toBe(false);
      expect(s.error.value).toBe(
        "The request on screen changed before the decision. Nothing was sent; review it again.",
      );
    }
    expect(core.calls).toHaveLength(0);
  });

  it("refuses an item without a usable nonce", async () => {
    const { core, s } = await detailStore("simple");
    expect(await s.decide(item("r2", { nonce: "" }), "approved")).toBe(false);
    expect(s.error.value).toBe("Pending item missing payload.nonce.");
    expect(core.calls).toHaveLength(0);
  });

  it("refuses an expired request, also one that ran out while the confirmation was open", async () => {
    const { core, s, confirm } = await detailStore("confirm");
    const past = item("r3", { expires_at: new Date(Date.now() - 1000).toISOString() });
    expect(await s.decide(past, "approved")).toBe(false);
    expect(s.error.value).toBe("This request has expired and can no longer be approved.");
    expect(confirm).not.toHaveBeenCalled();
    // A denial still goes to the broker, which decides what it takes.
    expect(await s.decide(past, "denied")).toBe(true);
    expect(core.named("submit_verdict_cmd")).toHaveLength(1);
    core.calls.length = 0;

    s.error.value = null;
    const soon = item("r4", { expires_at: new Date(Date.now() + 60_000).toISOString() });
    confirm.mockImplementationOnce(async () => {
      vi.setSystemTime(Date.now() + 61_000);
      return true;
    });
    try {
      expect(await s.decide(soon, "approved")).toBe(false);
    } finally {
      vi.useRealTimers();
    }
    expect(s.error.value).toBe("This request has expired and can no longer be approved.");
    expect(core.named("submit_verdict_cmd")).toHaveLength(0);
  });

  it("keeps the detail open with the error when the core refuses the verdict", async () => {
    const { core, s, it } = await detailStore("simple");
    core.fail("submit_verdict_cmd", "http 409: already decided");
    expect(await s.decide(it, "denied")).toBe(false);
    expect(s.error.value).toBe("http 409: already decided");
    expect(s.selected.value).toBe(it);
    expect(core.named("list_pending")).toHaveLength(0);
  });

  it("resets remember and the quiet choice when another request opens", async () => {
    const { s, it } = await detailStore("simple");
    s.detailRemember.value = true;
    s.detailQuiet.value = 60;
    s.openRequest(it);
    expect([s.detailRemember.value, s.detailQuiet.value]).toEqual([true, 60]);
    s.openRequest(item("other"));
    expect([s.detailRemember.value, s.detailQuiet.value]).toEqual([false, 0]);
  });
});

describe("approval settings kept by the core", () => {
  // The method chosen in an older build lives in local storage; it moves
  // into the core's settings once, and never over settings the core holds or
  // over a file the core could not use.
  it.each([
    ["an older choice moves once", "biometric", { stored: false, problem: "" }, "biometric", 1],
    ["the default needs no move", "confirm", { stored: false, problem: "" }, "confirm", 0],
    ["the core's settings win", "simple", { stored: true, problem: "", approvalMethod: "biometric" }, "biometric", 0],
    ["a file the core could not use stays", "simple", { stored: false, problem: "bad file" }, "confirm", 0],
  ])("%s", async (_, local, native, shown, moves) => {
    const core = new FakeCore();
    Object.assign(core.settings, native);
    const prefs = memoryPrefs({ [KEYS.approvalMethod]: local });
    const s = makeStore(core, { prefs });
    await s.loadApprovalSettings();
    expect(core.named("approval_settings_set")).toHaveLength(moves);
    expect(s.approvalMethod.value).toBe(shown);
    expect(prefs.get(KEYS.approvalMethod)).toBe(shown);
    expect(s.settingsProblem.value).toBe(native.problem === "" ? null : native.problem);
    // Once only.
    prefs.set(KEYS.approvalMethod, "simple");
    await s.loadApprovalSettings();
    expect(core.named("approval_settings_set")).toHaveLength(moves);
  });

  it("changes go through the core, and a refusal leaves the choice as it was", async () => {
    const core = new FakeCore();
    const s = makeStore(core);
    await s.setMethod("biometric");
    await s.setSystemAuthentication("not_read_only");
    expect(core.named("approval_settings_set").map((c) => c.args)).toEqual([
      { approvalMethod: "biometric" },
      { systemAuthentication: "not_read_only" },
    ]);
    expect([s.approvalMethod.value, s.systemAuthentication.value]).toEqual(["biometric", "not_read_only"]);
    core.fail("approval_settings_set", "biometric_denied");
    await s.setMethod("simple");
    expect(s.approvalMethod.value).toBe("biometric");
    expect(s.settingsProblem.value).toBe("biometric_denied");
  });
});

describe("tray verdicts and toast events", () => {
  const EV = {
    requestId: "r9",
    payloadHash: "h9",
    hostInstance: "",
    profileId: "",
    nonce: "n9",
    decision: "approved",
    remember: false,
    quietMinutes: 0,
    plugin: "mail",
    tool: "send",
  };

  async function trayStore(method: string, quiet = false) {
    const core = new FakeCore();
    core.settings.approvalMethod = method;
    core.on("load_session", () => SESSION);
    core.on("submit_verdict_cmd", (a) => ({ request_id: a.requestId, decision: a.decision, status: "accepted" }));
    core.on("list_pending", () => ({ items: [item("p1"), item("p2")] }));
    const confirm = vi.fn(async () => true);
    const prefs = memoryPrefs({ [KEYS.approvalMethod]: method, [KEYS.quietAfterApprove]: quiet ? "1" : "0" });
    const s = makeStore(core, { confirm, prefs });
    return { core, s, confirm };
  }

  it.each([
    ["approved", "approved", false, 0, 0],
    ["allow", "approved", true, 0, 15],
    ["approved", "approved", true, 30, 30],
    ["denied", "denied", true, 30, 0],
  ])(
    "event decision %j is sent as %j (quiet pref %j, event minutes %j → %j)",
    async (evDecision, sent, pref, evQuiet, quiet) => {
      const { core, s, confirm } = await trayStore("confirm", pref);
      const stop = s.start();
      await s.bootstrap();
      core.emit("tray-verdict", { ...EV, decision: evDecision, quietMinutes: evQuiet });
      await vi.waitFor(() => expect(core.named("submit_verdict_cmd")).toHaveLength(1));
      expect(core.named("submit_verdict_cmd")[0].args).toEqual({
        origin: "http://broker.test",
        deviceId: "dev-1",
        requestId: "r9",
        payloadHash: "h9",
        profileId: "prof-1",
        hostInstance: "host-1",
        nonce: "n9",
        decision: sent,
        remember: false,
        quietMinutes: quiet,
        plugin: "mail",
        tool: "send",
      });
      if (sent === "approved") expect(confirm).toHaveBeenCalledWith("Approve this Kestrovan action?\n\nmail · send");
      else expect(confirm).not.toHaveBeenCalled();
      await vi.waitFor(() =>
        expect(s.note.value).toBe(quiet ? `${sent} · r9 · Quiet ${quiet} min requested.` : `${sent} · r9`),
      );
      stop();
    },
  );

  it("passes a tray verdict's missing nonce to the core after the usual confirmation, and shows the core's answer", async () => {
    const { core, s, confirm } = await trayStore("confirm");
    core.fail("submit_verdict_cmd", "nonce required (from pending payload.nonce)");
    await s.bootstrap();
    await s.onTrayVerdict({ ...EV, nonce: "" });
    expect(confirm).toHaveBeenCalledTimes(1);
    expect(core.named("submit_verdict_cmd")[0].args).toMatchObject({ requestId: "r9", nonce: "" });
    expect(s.error.value).toBe("nonce required (from pending payload.nonce)");
  });

  it("refuses a tray verdict for a listed request that has expired", async () => {
    const { core, s } = await trayStore("simple");
    await s.bootstrap();
    s.pending.value = [item("r9", { expires_at: new Date(Date.now() - 1).toISOString() })];
    await s.onTrayVerdict(EV);
    expect(s.error.value).toBe("This request has expired and can no longer be approved.");
    expect(core.named("submit_verdict_cmd")).toHaveLength(0);
  });

  it("leaves system authentication to the core and ignores events without an enrollment", async () => {
    const { core, s } = await trayStore("biometric");
    await s.onTrayVerdict({ ...EV, plugin: "", tool: "" });
    expect(core.calls).toHaveLength(0);
    await s.bootstrap();
    await s.onTrayVerdict({ ...EV, plugin: "", tool: "" });
    expect(core.named("submit_verdict_cmd")).toHaveLength(1);
    core.fail("submit_verdict_cmd", "biometric_denied");
    await s.onTrayVerdict(EV);
    expect(s.note.value).toBe("Biometric cancelled. Approval not sent.");
    expect(s.error.value).toBeNull();
    expect(core.named("local_biometric_confirm")).toHaveLength(0);
  });

  it("opens the inbox at the request named by the toast, if it is still pending", async () => {
    const { core, s } = await trayStore("simple");
    const stop = s.start();
    await s.bootstrap();
    await vi.waitFor(() => expect(s.pending.value).toHaveLength(2));
    core.emit("approval-toast-open-inbox", { requestId: "p2" });
    expect(s.view.value).toBe("approvals");
    expect(s.selected.value?.request_id).toBe("p2");
    core.emit("approval-toast-open-inbox", { requestId: "gone" });
    expect(s.selected.value?.request_id).toBe("p2");
    s.openRequest(null);
    s.setView("dashboard");
    core.emit("approval-toast-open-inbox", { requestId: "gone" });
    expect(s.view.value).toBe("approvals");
    expect(s.selected.value).toBeNull();

    // One ask at entry, one for the toast's decision.
    const asked = core.named("pending_watch_now").length;
    core.emit("approval-toast-done", { requestId: "p1", decision: "approved" });
    await vi.waitFor(() => expect(core.named("pending_watch_now")).toHaveLength(asked + 1));
    stop();
  });
});

describe("users", () => {
  async function signedIn(): Promise<{ core: FakeCore; s: AppStore }> {
    const { core } = coreWithQueue([item("a")]);
    const s = makeStore(core);
    const stop = s.start();
    await s.bootstrap();
    await vi.waitFor(() => expect(s.profile.value?.identity_id).toBe("ident-1"));
    stop();
    return { core, s };
  }

  it("saves the signed-in account once its profile has loaded", async () => {
    const { s } = await signedIn();
    expect(s.savedUsers.value).toEqual([
      {
        identity_id: "ident-1",
        display_name: "Ada",
        email: "ada@x.test",
        origin: "http://broker.test",
        updated_at: "2026-03-07T09:05:00.000Z",
      },
    ]);
    expect(s.deps.prefs.get(KEYS.activeIdentity)).toBe("ident-1");
  });

  it("signs out: snapshot first, saved record kept; the core empties tray and toast itself", async () => {
    const { core, s } = await signedIn();
    core.fail("clear_session", "keychain delete session: locked");
    await s.signOut();
    const order = core.calls.map((c) => c.cmd).filter((c) => c !== "list_pending");
    expect(order.indexOf("identity_snapshot_cmd")).toBeLessThan(order.indexOf("clear_session"));
    expect(core.named("identity_snapshot_cmd")[0].args).toEqual({ identityId: "ident-1" });
    expect(core.named("tray_set_pending_items")).toHaveLength(0);
    expect(s.error.value).toBe("keychain delete session: locked");
    expect(s.phase.value).toBe("enroll");
    expect(s.enrollment.value).toBeNull();
    expect(s.profile.value).toBeNull();
    expect(s.pending.value).toEqual([]);
    expect(s.deps.prefs.get(KEYS.activeIdentity)).toBeNull();
    expect(s.savedUsers.value.map((u) => u.identity_id)).toEqual(["ident-1"]);
  });

  it("switching to the active row only closes the dialog", async () => {
    const { core, s } = await signedIn();
    s.openSwitchUser();
    const n = core.calls.length;
    await s.switchTo(s.savedUsers.value[0]);
    expect(s.switchUserOpen.value).toBe(false);
    expect(core.calls.length).toBe(n);
  });

  it.each([
    [{ ...SESSION, origin: "http://other.test" }, "app", "Switched to Bob."],
    [{ ...SESSION, has_device_key: false }, "enroll", "Sign in to restore this account."],
  ])("switching to another saved user (%#)", async (session, phase, note) => {
    const { core, s } = await signedIn();
    const bob = { identity_id: "ident-2", display_name: "Bob", email: "", origin: "http://other.test", updated_at: "" };
    core.on("load_session", () => session);
    s.openSwitchUser();
    await s.switchTo(bob);
    expect(core.named("identity_snapshot_cmd")[0].args).toEqual({ identityId: "ident-1" });
    expect(core.named("identity_activate_cmd")[0].args).toEqual({ identityId: "ident-2" });
    expect(s.deps.prefs.get(KEYS.activeIdentity)).toBe("ident-2");
    expect(s.deps.prefs.get(KEYS.origin)).toBe("http://other.test");
    expect(s.phase.value).toBe(phase);
    expect(s.note.value).toBe(note);
    expect(s.switchUserOpen.value).toBe(false);
    expect(s.busy.value).toBeNull();
  });

  it("an activation failure is shown and leaves the dialog open", async () => {
    const { core, s } = await signedIn();
    core.fail("identity_activate_cmd", "identity not found");
    s.openSwitchUser();
    await s.switchTo({ identity_id: "ident-2", display_name: "", email: "", origin: "", updated_at: "" });
    expect(s.error.value).toBe("identity not found");
    expect(s.switchUserOpen.value).toBe(true);
    expect(s.phase.value).toBe("app");
  });

  it("adding a user resets the session and asks to sign in", async () => {
    const { core, s } = await signedIn();
    await s.addUser();
    expect(s.phase.value).toBe("enroll");
    expect(s.note.value).toBe("Sign in to add another Kestrovan user on this computer.");
    expect(s.knownRequestIds()).toBeNull();
    expect(core.named("clear_session")).toHaveLength(1);
  });
});

describe("state that belongs to one account", () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  const BOB = { identity_id: "ident-2", display_name: "Bob", email: "", origin: "http://other.test", updated_at: "" };

  it("keeps at most one poll in flight, and a background poll never marks the page busy", async () => {
    const { core } = coreWithQueue();
    core.on("list_pending", () => new Promise(() => undefined));
    const { s, win } = await startedStore(core);
    await vi.advanceTimersByTimeAsync(60000);
    win.dispatchEvent(new Event("focus"));
    await flush();
    expect(core.named("list_pending")).toHaveLength(1);
    expect(s.busy.value).toBeNull();
  });

  /** Ada signed in with every screen filled and a request open. */
  async function adaEverywhere() {
    const { core, queue } = coreWithQueue([item("ada-req")]);
    core.on("user_activity", () => ({ items: [{ id: "ada-act" }] }));
    core.on("user_devices", () => ({ items: [{ device_id: "ada-dev" }] }));
    core.on("user_plugins", () => ({ items: [{ name: "ada-plugin" }] }));
    core.on("user_policies", () => ({ items: [{ id: "ada-pol" }] }));
    core.on("connect_recipe_cmd", () => ({ command: "ada-recipe" }));
    const started = await startedStore(core);
    const { s } = started;
    for (const v of ["dashboard", "policies", "connect"] as const) {
      s.setView(v);
      await flush();
    }
    s.connectResults.value = [{ client_id: "ada-client", config_path: "", status: "written" }];
    s.activityDetail.value = { id: "ada-act" };
    s.historySearch.value = "ada";
    s.openRequest(s.pending.value[0]);
    // Bob's broker answers nothing yet.
    const answered = [
      "list_pending",
      "user_activity",
      "user_devices",
      "user_plugins",
      "user_policies",
      "user_me",
    ] as const;
    for (const cmd of answered) core.on(cmd, () => new Promise(() => undefined));
    core.on("connect_recipe_cmd", () => new Promise(() => undefined));
    return { core, queue, ...started };
  }

  function adaLeft(s: AppStore) {
    return {
      pending: s.pending.value,
      selected: s.selected.value,
      history: s.history.value,
      devices: s.devices.value,
      policies: s.policies.value,
      plugins: s.plugins.value,
      recipe: s.recipe.value,
      connectResults: s.connectResults.value,
      activityDetail: s.activityDetail.value,
      historySearch: s.historySearch.value,
      profile: s.profile.value,
      knownRequestIds: [...(s.knownRequestIds() ?? [])],
    };
  }
  const NOTHING = {
    pending: [],
    selected: null,
    history: [],
    devices: [],
    policies: [],
    plugins: [],
    recipe: null,
    connectResults: [],
    activityDetail: null,
    historySearch: "",
    profile: null,
    knownRequestIds: [],
  };

  it.each([
    ["ends in the main view", SESSION, "app", "Switched to Bob."],
    ["ends on sign-in", { ...SESSION, has_device_key: false }, "enroll", "Sign in to restore this account."],
  ])("a switch that %s leaves nothing of the previous account", async (_name, session, phase, note) => {
    const { core, s } = await adaEverywhere();
    core.on("load_session", () => session);
    core.on("list_pending", () => ({ items: [] }));
    s.watch.value = { state: "offline", message: "Can't reach ada.test.", detail: null, retryInSeconds: 5 };
    await s.switchTo(BOB);
    await flush();
    expect(s.phase.value).toBe(phase);
    expect(s.note.value).toBe(note);
    expect(adaLeft(s)).toEqual(NOTHING);
    expect(s.watch.value.state).toBe("online");
  });

  it("answers that arrive after a switch never reach the new account", async () => {
    const { core, s } = await adaEverywhere();
    const late: Record<string, (v: unknown) => void> = {};
    for (const cmd of ["list_pending", "user_activity"] as const)
      core.on(cmd, () => new Promise((r) => (late[cmd] = r)));
    s.setView("history");
    void s.refreshPending();
    await flush();
    core.on("list_pending", () => new Promise(() => undefined));
    core.on("user_activity", () => new Promise(() => undefined));
    await s.switchTo(BOB);
    await flush();
    late.list_pending({ items: [item("ada-late")] });
    late.user_activity({ items: [{ id: "ada-late" }] });
    await flush();
    expect([s.pending.value, s.history.value]).toEqual([[], []]);
    expect(s.announcement.value).toBeNull();
  });

  it("a sign-in after a switch to sign-in announces no request already queued", async () => {
    const { core, queue } = coreWithQueue([item("queued")]);
    const { s } = await startedStore(core);
    core.on("load_session", () => ({ ...SESSION, has_device_key: false }));
    await s.switchTo(BOB);
    queue.items = [item("bob-queued")];
    core.on("oauth_finish_cmd", () => ENROLLMENT);
    await s.startOAuth();
    await flush();
    expect(s.announcement.value).toBeNull();
    queue.items = [item("bob-queued"), item("new", { summary: "Bob's new one" })];
    await s.refreshPending();
    expect(s.announcement.value?.text).toBe("New approval request: Bob's new one.");
  });

  it.each([
    ["history", "user_activity", "loadHistory"],
    ["policies", "user_policies", "loadPolicies"],
    ["devices", "user_devices", "loadDevices"],
    ["plugins", "user_plugins", "loadPlugins"],
  ] as const)("a malformed answer empties %s", async (list, cmd, load) => {
    const { core } = coreWithQueue();
    core.on(cmd, () => ({ items: [{ id: "old" }] }));
    const { s } = await startedStore(core);
    await s[load]();
    expect(s[list].value).toEqual([{ id: "old" }]);
    core.on(cmd, () => ({ rows: [] }));
    await s[load]();
    expect(s[list].value).toEqual([]);
  });
});

describe("sameJson: poll answers compared member by member", () => {
  it.each([
    [{ a: 1, b: { c: [1, "x", null] } }, { b: { c: [1, "x", null] }, a: 1 }, true],
    [[{ a: 1 }, { b: 2 }], [{ a: 1 }, { b: 2 }], true],
    [{}, {}, true],
    [{ a: 1 }, { a: 1, b: 2 }, false],
    [{ a: 1, b: 2 }, { a: 1 }, false],
    [{ a: 1, b: 2 }, { a: 1, c: 2 }, false],
    [{ a: null }, { a: {} }, false],
    [[], {}, false],
    [{ 0: "x" }, ["x"], false],
    [[1, 2], [2, 1], false],
    [[1], [1, 1], false],
    [{ a: "1" }, { a: 1 }, false],
    [{ a: { b: { c: 1 } } }, { a: { b: { c: 2 } } }, false],
  ])("%j and %j: %s", (a, b, want) => {
    expect(sameJson(a, b)).toBe(want);
    expect(sameJson(b, a)).toBe(want);
  });
});
