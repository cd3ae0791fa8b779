import { fireEvent, render, screen, waitFor } from "@testing-library/preact";
import { describe, expect, it } from "vitest";
import { App } from "../../app/App";
import { KEYS } from "../../lib/prefs";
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

describe("approvals view", () => {
  it("lists the requests and opens one in the detail", async () => {
    const { s } = await mountApp([item("r1", { summary: "Write the report", risk_label: "write" }), item("r2")]);
    await screen.findByText("Pending · 2");
    expect(screen.getAllByText("WRITE")).toHaveLength(2);
    expect(screen.getAllByText("files · write")).toHaveLength(2);
    fireEvent.click(screen.getByText("Write the report"));
    await screen.findByText("← Back to inbox");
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
  });

  it("shows the empty inbox", async () => {
    await mountApp([]);
    await screen.findByText("No pending approvals");
    expect(screen.getByText("New requests appear here and in the tray.")).toBeTruthy();
  });

  it("customizes the method and quiet window, stored at once; Escape and leaving the view close the drawer", async () => {
    const { core, s, prefs } = await mountApp([]);
    fireEvent.click(screen.getByText("Customize"));
    await screen.findByText("Customize approvals");
    expect(screen.getByText("Confirm dialog · no quiet window")).toBeTruthy();
    fireEvent.click(screen.getByRole("radio", { name: /Biometric/ }));
    fireEvent.click(screen.getByRole("checkbox", { name: /Allow for 15 minutes/ }));
    await screen.findByText("Biometric · 15 min quiet after Approve");
    expect([prefs.get(KEYS.approvalMethod), prefs.get(KEYS.quietAfterApprove)]).toEqual(["biometric", "1"]);
    await waitFor(() => expect(core.named("tray_set_quiet_after_approve").at(-1)!.args).toEqual({ minutes: 15 }));
    fireEvent.keyDown(window, { key: "Escape" });
    await waitFor(() => expect(screen.queryByText("Customize approvals")).toBeNull());
    fireEvent.click(screen.getByText("Customize"));
    await screen.findByText("Customize approvals");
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
});
