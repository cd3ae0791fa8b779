import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/preact";
import { afterEach, describe, expect, it, vi } from "vitest";
import { inPageConfirm } from "../components/ConfirmDialog";
import { RiskBadge } from "../components/RiskBadge";
import { brokerNow, setServerOffset } from "../lib/clock";
import { EXPIRED_TEXT } from "../lib/request";
import { FakeCore, item } from "../test/fakeCore";
import { moreLine, ToastPage, type ToastPayload } from "./ToastPage";

// Counts the page's renders: the badge is drawn once per render of the page.
vi.mock("../components/RiskBadge", async (orig) => {
  const real = await orig<typeof import("../components/RiskBadge")>();
  return { RiskBadge: vi.fn(real.RiskBadge) };
});

function payload(over: Partial<ToastPayload> = {}, itemPayload: Record<string, unknown> = {}, id = "r1"): ToastPayload {
  return {
    item: item(id, { summary: "Send the weekly mail", risk_label: "network", ...itemPayload }),
    extraCount: 0,
    origin: "http://broker.test",
    deviceId: "dev-1",
    profileId: "prof-enr",
    hostInstance: "host-enr",
    approvalMethod: "simple",
    quietMinutes: 15,
    ...over,
  };
}

function mount(core: FakeCore, confirm: (m: string) => boolean = () => true) {
  core.on("submit_verdict_cmd", (a) => ({ request_id: a.requestId, decision: a.decision, status: "accepted" }));
  return render(<ToastPage deps={{ invoke: core.invoke, listen: core.listen, confirm: async (m) => confirm(m) }} />);
}

/** Waits until Approve and Deny take activation (they wait a moment after a request shows). */
async function armed() {
  const enabled = (name: string) => !(screen.getByRole("button", { name }) as HTMLButtonElement).disabled;
  await waitFor(() => expect(enabled("Approve") && enabled("Deny")).toBe(true), { timeout: 3000 });
}

async function shown(core: FakeCore, p: ToastPayload, confirm?: (m: string) => boolean) {
  core.on("approval_toast_get", () => p);
  mount(core, confirm);
  await screen.findByText("Approval required");
  await armed();
}

describe("approval toast page", () => {
  afterEach(() => setServerOffset(0));

  it("shows the stored payload to a page that loads after the event, then follows new payloads", async () => {
    const core = new FakeCore();
    await shown(core, payload());
    expect(screen.getByText("NETWORK")).toBeTruthy();
    expect(screen.getByText("Send the weekly mail")).toBeTruthy();
    expect(screen.getByText("files · write")).toBeTruthy();
    core.emit("approval-toast-payload", payload({ extraCount: 3 }, { summary: "Other" }));
    await screen.findByText("Other");
    expect(screen.getByText("3 more requests are waiting in Approvals.")).toBeTruthy();
  });

  it("shows a still, empty panel until a payload arrives", async () => {
    const core = new FakeCore();
    const { container } = mount(core);
    expect(screen.getByLabelText("Loading")).toBeTruthy();
    // The window is hidden while it waits: nothing in it may keep animating.
    expect(container.querySelector(".spin")).toBeNull();
    await waitFor(() => expect(core.listeners.get("approval-toast-payload")?.size).toBe(1));
    core.emit("approval-toast-payload", payload());
    await screen.findByText("Approval required");
  });

  it.each([
    [0, null],
    [1, "1 more request is waiting in Approvals."],
    [3, "3 more requests are waiting in Approvals."],
    [2.7, "2 more requests are waiting in Approvals."],
  ])("extraCount %j gives %j", (n, want) => {
    expect(moreLine(n)).toBe(want);
  });

  it.each([
    ["x".repeat(281), "x".repeat(277) + "…", "4 more characters: see the whole call in Approvals"],
    ["😀".repeat(300), "😀".repeat(277) + "…", "23 more characters: see the whole call in Approvals"],
    ["y".repeat(280), "y".repeat(280), null],
    ["   ", null, null],
  ])("parameter preview (%#), and what it leaves out", async (preview, want, cutLine) => {
    const core = new FakeCore();
    await shown(core, payload({}, { params_preview: preview }));
    const box = screen.queryByTestId("toast-preview");
    expect(box?.textContent ?? null).toBe(want);
    const cut = document.getElementById("toast-cut");
    expect(cut?.textContent ?? null).toBe(cutLine);
    // The note describes the link it points to.
    const inbox = screen.getByRole("button", { name: "Open inbox" });
    expect(inbox.getAttribute("aria-describedby")).toBe(cut ? "toast-cut" : null);
  });

  it.each([
    [200, 80, "0"],
    [80, 80, null],
  ])("a preview %j px high in its %j px box is a named tab stop only when it scrolls", async (content, box, tab) => {
    vi.spyOn(HTMLElement.prototype, "scrollHeight", "get").mockReturnValue(content);
    vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(box);
    try {
      const core = new FakeCore();
      await shown(core, payload({}, { params_preview: '{"to": "team@example.com"}' }));
      const region = screen.getByRole("region", { name: "Call arguments" });
      expect(region.getAttribute("tabindex")).toBe(tab);
    } finally {
      vi.restoreAllMocks();
    }
  });

  it("hides the tool line when the summary already is the tool line", async () => {
    const core = new FakeCore();
    await shown(core, payload({}, { summary: undefined }));
    expect(screen.getAllByText("files · write")).toHaveLength(1);
  });

  it("approves with the payload's quiet minutes, reports done, then hides", async () => {
    const core = new FakeCore();
    await shown(core, payload());
    fireEvent.click(screen.getByText("Approve"));
    await waitFor(() => expect(core.named("approval_toast_hide")).toHaveLength(1));
    expect(core.named("submit_verdict_cmd")[0].args).toEqual({
      origin: "http://broker.test",
      deviceId: "dev-1",
      requestId: "r1",
      payloadHash: "hash-r1",
      profileId: "prof-enr",
      hostInstance: "host-enr",
      nonce: "nonce-r1",
      decision: "approved",
      remember: false,
      quietMinutes: 15,
      plugin: "files",
      tool: "write",
    });
    const order = core.calls.map((c) => c.cmd);
    expect(order.indexOf("approval_toast_done")).toBeLessThan(order.indexOf("approval_toast_hide"));
    expect(core.named("approval_toast_done")[0].args).toEqual({ requestId: "r1", decision: "approved" });
    expect(screen.getByLabelText("Loading")).toBeTruthy();
  });

  it("denies without confirmation and with quiet 0", async () => {
    const core = new FakeCore();
    const confirm = vi.fn(() => false);
    await shown(core, payload({ approvalMethod: "confirm" }), confirm);
    fireEvent.click(screen.getByText("Deny"));
    await waitFor(() => expect(core.named("approval_toast_done")).toHaveLength(1));
    expect(confirm).not.toHaveBeenCalled();
    expect(core.named("submit_verdict_cmd")[0].args).toMatchObject({ decision: "denied", quietMinutes: 0 });
  });

  // The core's settings decide, not the payload's word; with system
  // authentication the core asks before it signs, and its refusal is the
  // verdict's failure.
  it.each([
    ["confirm", null, null, 0],
    ["biometric", "biometric_denied", "Biometric cancelled.", 1],
    ["biometric", "no biometric hardware", "no biometric hardware", 1],
    ["biometric", undefined, null, 1],
  ])("method %s with biometric outcome %j", async (method, bioError, shownError, submits) => {
    const core = new FakeCore();
    core.settings.approvalMethod = method;
    const confirm = vi.fn(() => false);
    await shown(core, payload({ approvalMethod: "simple" }), confirm);
    if (bioError) core.fail("submit_verdict_cmd", bioError);
    fireEvent.click(screen.getByText("Approve"));
    // sending ends either with the toast still shown or with it dismissed
    await waitFor(() =>
      expect((screen.queryByText("Approve")?.closest("button") as HTMLButtonElement | null)?.disabled ?? false).toBe(
        false,
      ),
    );
    await waitFor(() => expect(core.named("submit_verdict_cmd")).toHaveLength(submits));
    await waitFor(() => expect(screen.queryByRole("alert")?.textContent ?? null).toBe(shownError));
    if (method === "confirm")
      expect(confirm).toHaveBeenCalledWith(
        "Approve this Kestrovan action?\n\nnetwork · files · write\nSend the weekly mail",
      );
    expect(core.named("local_biometric_confirm")).toHaveLength(0);
  });

  it.each(["confirm"])("refuses a request that expired while %s was asked", async (method) => {
    const core = new FakeCore();
    core.settings.approvalMethod = method;
    const soon = Date.now() + 60_000;
    const runOut = () => vi.setSystemTime(soon + 1);
    core.on("local_biometric_confirm", () => {
      runOut();
      return "approved";
    });
    const confirm = vi.fn(() => {
      runOut();
      return true;
    });
    await shown(core, payload({ approvalMethod: method }, { expires_at: new Date(soon).toISOString() }), confirm);
    try {
      fireEvent.click(screen.getByText("Approve"));
      await screen.findByText("This request has expired and can no longer be approved.", { selector: "[role=alert]" });
    } finally {
      vi.useRealTimers();
    }
    expect(core.named("submit_verdict_cmd")).toHaveLength(0);
  });

  it("asks with the in-page dialog, which takes the keyboard: Escape cancels, OK approves", async () => {
    const core = new FakeCore();
    core.on("submit_verdict_cmd", (a) => ({ request_id: a.requestId, decision: a.decision, status: "accepted" }));
    core.on("approval_toast_get", () => payload({ approvalMethod: "confirm" }));
    render(<ToastPage deps={{ invoke: core.invoke, listen: core.listen, confirm: inPageConfirm() }} />);
    const approve = (await screen.findByRole("button", { name: "Approve" })) as HTMLButtonElement;
    await armed();
    const ask = async () => {
      approve.focus();
      fireEvent.click(approve);
      return screen.findByRole("alertdialog", { name: "Approve this Kestrovan action?" });
    };
    await ask();
    expect(document.activeElement?.textContent).toBe("Cancel");
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    await waitFor(() => expect(screen.queryByRole("alertdialog", { name: /^Approve this/ })).toBeNull());
    await waitFor(() => expect(document.activeElement).toBe(approve));
    expect(core.named("submit_verdict_cmd")).toHaveLength(0);

    const dialog = await ask();
    const ok = within(dialog).getByRole("button", { name: "OK" }) as HTMLButtonElement;
    await waitFor(() => expect(ok.disabled).toBe(false));
    fireEvent.click(ok);
    await waitFor(() => expect(core.named("approval_toast_hide")).toHaveLength(1));
    expect(core.named("submit_verdict_cmd")[0].args).toMatchObject({ decision: "approved", requestId: "r1" });
  });

  it("Approve and Deny ignore activation for 750 ms after a request shows or changes", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      const core = new FakeCore();
      core.on("approval_toast_get", () => payload());
      mount(core);
      await screen.findByText("Send the weekly mail");
      const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;
      const tryBoth = () => ["Approve", "Deny"].forEach((name) => fireEvent.click(button(name)));
      const states = () => [button("Approve").disabled, button("Deny").disabled];
      expect(states()).toEqual([true, true]);
      tryBoth();
      await act(async () => void (await vi.advanceTimersByTimeAsync(700)));
      expect(states()).toEqual([true, true]);
      await act(async () => void (await vi.advanceTimersByTimeAsync(60)));
      expect(states()).toEqual([false, false]);
      // The same request with a new count keeps its buttons; changed content waits again.
      act(() => core.emit("approval-toast-payload", payload({ extraCount: 2 })));
      expect(states()).toEqual([false, false]);
      act(() => core.emit("approval-toast-payload", payload({}, { summary: "Send the weekly mail to all" })));
      expect(states()).toEqual([true, true]);
      tryBoth();
      expect(core.named("submit_verdict_cmd")).toHaveLength(0);
      await act(async () => void (await vi.advanceTimersByTimeAsync(760)));
      fireEvent.click(button("Deny"));
      await waitFor(() => expect(core.named("submit_verdict_cmd")).toHaveLength(1));
    } finally {
      vi.useRealTimers();
    }
  });

  it("refuses a click that reaches the buttons drawn for a request the toast no longer shows", async () => {
    const core = new FakeCore();
    await shown(core, payload());
    const approve = screen.getByRole("button", { name: "Approve" });
    // The new request is in the page's state, but the old buttons are still drawn.
    core.emit("approval-toast-payload", payload({}, { summary: "Wire the money" }, "r2"));
    fireEvent.click(approve);
    await screen.findByText("The request on screen changed before the decision. Nothing was sent; review it again.");
    expect(core.named("submit_verdict_cmd")).toHaveLength(0);
  });

  it("keeps the toast with the error when the verdict fails, and refuses a missing nonce", async () => {
    const core = new FakeCore();
    await shown(core, payload());
    core.fail("submit_verdict_cmd", "http 409: request already decided");
    fireEvent.click(screen.getByText("Approve"));
    await screen.findByText("http 409: request already decided");
    expect(core.named("approval_toast_hide")).toHaveLength(0);
    core.emit("approval-toast-payload", payload({}, { nonce: "" }, "r2"));
    await waitFor(() => expect(screen.queryByRole("alert")).toBeNull());
    await armed();
    fireEvent.click(screen.getByText("Deny"));
    await screen.findByText("Pending item missing payload.nonce.");
    expect(core.named("submit_verdict_cmd")).toHaveLength(1);
  });

  it("dismiss hides without a verdict; open inbox names the request", async () => {
    const core = new FakeCore();
    await shown(core, payload());
    fireEvent.click(screen.getByText("Open inbox"));
    await waitFor(() => expect(core.named("approval_toast_hide")).toHaveLength(1));
    expect(core.named("approval_toast_open_inbox")[0].args).toEqual({ requestId: "r1" });
    core.emit("approval-toast-payload", payload());
    await screen.findByText("Approval required");
    fireEvent.click(screen.getByLabelText("Dismiss"));
    await waitFor(() => expect(core.named("approval_toast_hide")).toHaveLength(2));
    expect(core.named("submit_verdict_cmd")).toHaveLength(0);
  });

  it.each(["approval_toast_done", "submit_verdict_cmd"] as const)(
    "a new request arriving while %s is pending stays shown after the verdict",
    async (slow) => {
      const core = new FakeCore();
      await shown(core, payload());
      let finish!: (v: unknown) => void;
      core.on(slow, () => new Promise((r) => (finish = r)));
      fireEvent.click(screen.getByText("Approve"));
      await waitFor(() => expect(core.named(slow)).toHaveLength(1));
      core.emit("approval-toast-payload", payload({}, { summary: "The next one" }, "r2"));
      finish({ request_id: "r1", decision: "approved", status: "accepted" });
      await waitFor(() => expect(core.named("approval_toast_done")).toHaveLength(1));
      await screen.findByText("The next one");
      await armed();
      expect(core.named("approval_toast_hide")).toHaveLength(0);
    },
  );

  it.each([
    ["accepted", null, 1],
    ["refused", "http 409: request already decided", 0],
  ])(
    "keeps a verdict in flight and its outcome (%s) while the same request is sent again with a new count",
    async (_, failure, hides) => {
      const core = new FakeCore();
      await shown(core, payload());
      // An earlier failure stays while the request is sent again.
      core.fail("submit_verdict_cmd", "http transport: refused");
      fireEvent.click(screen.getByText("Approve"));
      await screen.findByText("http transport: refused");
      act(() => core.emit("approval-toast-payload", payload({ extraCount: 1 })));
      expect(screen.getByRole("alert").textContent).toBe("http transport: refused");
      expect(screen.getByText("1 more request is waiting in Approvals.")).toBeTruthy();

      let finish!: () => void;
      core.on(
        "submit_verdict_cmd",
        (a) =>
          new Promise((ok, no) => {
            finish = () =>
              failure ? no(failure) : ok({ request_id: a.requestId, decision: a.decision, status: "accepted" });
          }),
      );
      fireEvent.click(screen.getByText("Approve"));
      await waitFor(() => expect(core.named("submit_verdict_cmd")).toHaveLength(2));
      act(() => core.emit("approval-toast-payload", payload({ extraCount: 2 })));
      expect((screen.getByRole("button", { name: "Approve" }) as HTMLButtonElement).disabled).toBe(true);
      finish();
      await waitFor(() => expect(core.named("approval_toast_hide")).toHaveLength(hides));
      if (failure) await screen.findByText(failure);
      expect(core.named("approval_toast_done")).toHaveLength(hides);
    },
  );

  it("judges expiry on the broker's clock the payload names, and offers Approve while that clock has time left", async () => {
    // This computer runs 3 minutes ahead; the request has 2 minutes left by
    // the broker's clock, which this computer's clock is past.
    const core = new FakeCore();
    const offset = -180_000;
    const expires = new Date(Date.now() + offset + 120_000).toISOString();
    await shown(core, payload({ serverOffsetMs: offset }, { expires_at: expires }));
    expect(brokerNow() - Date.now()).toBe(offset);
    expect(screen.queryByText(EXPIRED_TEXT)).toBeNull();
    expect(screen.getByText(/expires in (2:00|1:59)$/)).toBeTruthy();
    fireEvent.click(screen.getByText("Approve"));
    await waitFor(() => expect(core.named("approval_toast_done")).toHaveLength(1));
    expect(core.named("submit_verdict_cmd")).toHaveLength(1);
  });

  it("is an alert dialog named by the request and described by the caption; Escape dismisses it without a verdict", async () => {
    const core = new FakeCore();
    await shown(core, payload());
    const dialog = screen.getByRole("alertdialog", { name: "Send the weekly mail" });
    expect(dialog.getAttribute("aria-describedby")).toBe("toast-caption");
    expect(document.getElementById("toast-caption")!.textContent).toBe("Approval required");
    fireEvent.keyDown(window, { key: "Escape" });
    await waitFor(() => expect(core.named("approval_toast_hide")).toHaveLength(1));
    expect(core.named("submit_verdict_cmd")).toHaveLength(0);
  });

  it("names who asks and counts down; an expired request cannot be decided", async () => {
    const core = new FakeCore();
    const soon = new Date(Date.now() + 60_000).toISOString();
    await shown(core, payload({}, { requested_by: "curl", expires_at: soon }));
    const context = await screen.findByText(/^says it is curl · expires in (1:00|0:59)$/);
    // A paragraph: WebKitGTK's accessibility tree leaves a bare span out.
    expect(context.tagName).toBe("P");
    const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;
    expect(button("Approve").disabled).toBe(false);

    act(() => core.emit("approval-toast-payload", payload({}, { expires_at: new Date(Date.now() - 1).toISOString() })));
    await screen.findByText("expired");
    expect(screen.getByText("This request has expired and can no longer be approved.")).toBeTruthy();
    // Deny stays (after the moment a changed request waits): the broker decides.
    await waitFor(() => expect(button("Deny").disabled).toBe(false), { timeout: 3000 });
    expect([button("Approve").disabled, button("Open inbox").disabled]).toEqual([true, false]);
    expect(core.named("submit_verdict_cmd")).toHaveLength(0);
  });

  it("redraws only the countdown line at a step of the countdown, and the whole page at the expiry", async () => {
    // Timers run with the clock, so the page's own waits pass; the test jumps ahead.
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      const core = new FakeCore();
      const expires = new Date(Date.now() + 5 * 60_000 + 30_000).toISOString();
      await shown(core, payload({}, { requested_by: "curl", expires_at: expires }));
      const line = await screen.findByText("says it is curl · expires in 6 min");
      const renders = vi.mocked(RiskBadge).mock.calls.length;
      act(() => void vi.advanceTimersByTime(60_000));
      expect(line.textContent).toBe("says it is curl · expires in 5 min");
      expect(vi.mocked(RiskBadge).mock.calls.length).toBe(renders);

      act(() => void vi.advanceTimersByTime(4 * 60_000 + 30_000));
      expect(line.textContent).toBe("says it is curl · expired");
      expect(screen.getByText(EXPIRED_TEXT)).toBeTruthy();
      expect((screen.getByRole("button", { name: "Approve" }) as HTMLButtonElement).disabled).toBe(true);
    } finally {
      vi.useRealTimers();
    }
  });
});
