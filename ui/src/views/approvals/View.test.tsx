import { act, fireEvent, render, screen, waitFor } from "@testing-library/preact";
import { afterEach, describe, expect, it, vi } from "vitest";
import { App } from "../../app/App";
import { KEYS } from "../../lib/prefs";
import { ticker } from "../../lib/ticker";
import ApprovalsView from "./View";
import { renderView } from "../testkit";
import { StoreContext } from "../../store";
import { ENROLLMENT, FakeCore, item, makeStore, memoryPrefs } from "../../test/fakeCore";

async function mountApp(items: ReturnType<typeof item>[]) {
  const core = new FakeCore();
  core.on("load_session", () => ({
    device: ENROLLMENT,
    has_device_key: true,
    has_device_token: true,
    has_user_token: false,
    origin: null,
  }));
  core.on("list_pending", () => ({ items }));
  const prefs = memoryPrefs();
  const s = makeStore(core, { prefs });
  render(
    <StoreContext.Provider value={s}>
      <App />
    </StoreContext.Provider>,
  );
  await screen.findByText("Dashboard", { selector: ".nav-label" });
  s.setView("approvals");
  await screen.findByText("Pending decisions for every device on this account. First verdict clears the queue.");
  return { core, s, prefs };
}

/** Waits until Approve and Deny take activation (they wait a moment after a request shows). */
async function armed() {
  const enabled = (name: string) => !(screen.getByRole("button", { name }) as HTMLButtonElement).disabled;
  await waitFor(() => expect(enabled("Approve") && enabled("Deny")).toBe(true), { timeout: 3000 });
}

describe("approvals view", () => {
  it("lists the requests and opens one in the detail", async () => {
    const { s } = await mountApp([item("r1", { summary: "Write the report", risk_label: "write" }), item("r2")]);
    await screen.findByText("Pending · 2");
    expect(screen.getAllByText("WRITE")).toHaveLength(2);
    expect(screen.getAllByText("files · write")).toHaveLength(2);
    fireEvent.click(screen.getByText("Write the report"));
    await screen.findByText("← Back to inbox");
    await armed();
    for (const label of ["Approve", "Deny", "Once", "15 min", "30 min", "60 min"]) {
      expect((screen.getByText(label).closest("button") as HTMLButtonElement).disabled).toBe(false);
    }
    s.busy.value = "history";
    await waitFor(() =>
      expect((screen.getByText("Approve").closest("button") as HTMLButtonElement).disabled).toBe(true),
    );
    expect((screen.getByRole("checkbox") as HTMLInputElement).disabled).toBe(true);
    s.busy.value = null;
    fireEvent.click(screen.getByText("← Back to inbox"));
    await screen.findByText("Pending · 2");
  }, 20_000);

  it("shows the empty inbox", async () => {
    await mountApp([]);
    await screen.findByText("No pending approvals");
    expect(screen.getByText("New requests appear here and in the tray.")).toBeTruthy();
  });

  it("customizes the method and quiet window, stored at once; Escape and leaving the view close the drawer", async () => {
    const { core, s, prefs } = await mountApp([]);
    fireEvent.click(screen.getByText("Customize"));
    // The first render of the drawer can take over a second on a busy machine.
    await screen.findByText("Customize approvals", {}, { timeout: 10_000 });
    expect(screen.getByText("Confirm dialog · no quiet window")).toBeTruthy();
    fireEvent.click(screen.getByRole("radio", { name: /Biometric/ }));
    fireEvent.click(screen.getByRole("checkbox", { name: /Allow for 15 minutes/ }));
    await screen.findByText("Biometric · 15 min quiet after Approve");
    expect([prefs.get(KEYS.approvalMethod), prefs.get(KEYS.quietAfterApprove)]).toEqual(["biometric", "1"]);
    // Both choices are the core's to keep, and the drawer says who can answer each method.
    expect(
      screen.getByText(
        "Simple and Confirm stop mistakes; a program running as you can answer them. System authentication asks for your password or fingerprint.",
      ),
    ).toBeTruthy();
    fireEvent.click(screen.getByRole("radio", { name: "For every approval" }));
    await waitFor(() =>
      expect(core.settings).toMatchObject({ approvalMethod: "biometric", systemAuthentication: "every_approval" }),
    );
    await waitFor(() => expect(core.named("tray_set_quiet_after_approve").at(-1)!.args).toEqual({ minutes: 15 }));
    fireEvent.keyDown(window, { key: "Escape" });
    await waitFor(() => expect(screen.queryByText("Customize approvals")).toBeNull());
    fireEvent.click(screen.getByText("Customize"));
    await screen.findByText("Customize approvals", {}, { timeout: 10_000 });
    s.setView("history");
    await waitFor(() => expect(s.customizeOpen.value).toBe(false));
  });

  it("keeps the focus on a control: the detail heading when opened, the request's row on the way back", async () => {
    await mountApp([item("r1", { summary: "First" }), item("r2", { summary: "Second" })]);
    await screen.findByText("Pending · 2");
    fireEvent.click(screen.getByText("Second"));
    await waitFor(() => expect(document.activeElement?.textContent).toBe("Second"));
    expect(document.activeElement?.tagName).toBe("H2");
    fireEvent.click(screen.getByText("← Back to inbox"));
    await waitFor(() => expect(document.activeElement?.getAttribute("data-request")).toBe("r2"));
  });

  it("moves the focus on when the decided request leaves the queue, to the empty inbox at the end", async () => {
    const items = [item("r1", { summary: "First" }), item("r2", { summary: "Second" })];
    const { core } = await mountApp(items);
    core.on("submit_verdict_cmd", (a) => ({ request_id: a.requestId, decision: a.decision, status: "accepted" }));
    // The poll after the verdict answers after the inbox is back on screen, as over a network.
    core.on("list_pending", () => new Promise((done) => setTimeout(() => done({ items: [...items] }), 100)));
    for (const [summary, next] of [
      ["First", "Second"],
      ["Second", "No pending approvals"],
    ]) {
      fireEvent.click(await screen.findByText(summary!));
      await screen.findByText("← Back to inbox");
      await armed();
      items.shift();
      fireEvent.click(screen.getByRole("button", { name: "Deny" }));
      await new Promise((r) => setTimeout(r, 250));
      expect(document.activeElement).not.toBe(document.body);
      expect(document.activeElement?.textContent).toContain(next);
    }
  });
});

describe("request context", () => {
  afterEach(() => vi.useRealTimers());

  it("counts down in the row and the detail, then shows the request expired and not approvable", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
    vi.setSystemTime(Date.parse("2026-12-15T10:00:00.000Z"));
    const { s } = renderView(ApprovalsView);
    // act() also runs the effects, which start the clock.
    await act(() => {
      s.pending.value = [
        item("r1", {
          summary: "Write the report",
          requested_by: "notes-agent 2.1.0",
          expires_at: "2026-12-15T10:00:03.000Z",
        }),
        item("r2", { summary: "Without context" }),
      ];
    });
    await screen.findByText("says it is notes-agent 2.1.0 · expires in 0:03");
    // A request without the members looks as it always did.
    expect(screen.getAllByTestId("request-context")).toHaveLength(1);
    expect(ticker.running()).toBe(true);
    // The row's name keeps the badge apart from the summary and holds no
    // countdown: that is its description.
    const rowName = "WRITE Write the report files · write";
    const row = screen.getByRole("button", { name: rowName });
    const described = () => document.getElementById(row.getAttribute("aria-describedby")!)?.textContent;
    expect(described()).toBe("says it is notes-agent 2.1.0 · expires in 0:03");
    act(() => {
      vi.advanceTimersByTime(1000);
    });
    await screen.findByText("says it is notes-agent 2.1.0 · expires in 0:02");
    expect(screen.getByRole("button", { name: rowName })).toBe(row);
    expect(described()).toBe("says it is notes-agent 2.1.0 · expires in 0:02");

    fireEvent.click(screen.getByText("Write the report"));
    await screen.findByText("← Back to inbox");
    expect(screen.getByText("says it is notes-agent 2.1.0 · expires in 0:02")).toBeTruthy();
    const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;
    // Approve and Deny wait a moment after the detail shows.
    expect(button("Approve").disabled).toBe(true);
    act(() => {
      vi.advanceTimersByTime(800);
    });
    expect(button("Approve").disabled).toBe(false);
    act(() => {
      vi.advanceTimersByTime(2000);
    });
    await screen.findByText("says it is notes-agent 2.1.0 · expired");
    expect(screen.getByText("This request has expired and can no longer be approved.")).toBeTruthy();
    // Deny stays: the broker decides what an expired request takes.
    expect([button("Approve").disabled, button("Deny").disabled]).toEqual([true, false]);
    // Nothing on screen counts down any more: the clock stops.
    expect(ticker.running()).toBe(false);
  });
});

describe("the call's parameters in the detail", () => {
  const long = JSON.stringify({ to: "team@example.com", body: "x".repeat(400), id: 1 });
  it.each([
    // whole, even far beyond what the toast shows, and laid out when it is JSON
    [long, JSON.stringify(JSON.parse(long), null, 2)],
    ["to=team, body=hello", "to=team, body=hello"],
    ['{"cut": "abc', '{"cut": "abc'],
    ["  ", null],
    [undefined, null],
  ])("params_preview %#", async (preview, want) => {
    const { s } = renderView(ApprovalsView);
    await act(() => {
      s.pending.value = [item("r1", { summary: "Send it", params_preview: preview })];
    });
    fireEvent.click(screen.getByText("Send it"));
    await screen.findByText("← Back to inbox");
    const box = screen.queryByRole("region", { name: "Parameters" });
    expect(box?.textContent ?? null).toBe(want);
    if (box) expect(box.tagName).toBe("PRE");
  });
});
