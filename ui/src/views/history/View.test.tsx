import { fireEvent, screen, within } from "@testing-library/preact";
import { describe, expect, it } from "vitest";
import { settle } from "../../test/fakeCore";
import { renderView } from "../testkit";
import ActivityDrawer from "./ActivityDrawer";
import HistoryView from "./View";

const HISTORY = [
  {
    request_id: "r1",
    decided_at: "not a date at all, really",
    plugin: "mail-tools",
    outcome: "approved",
    profile_id: "ops",
    risk_class: "read",
  },
  {
    request_id: "r2",
    created_at: "2026-03-07T09:05:00Z",
    action: "delete",
    outcome: "denied",
    risk_class: "WRITE",
    summary: "Drop table",
    params_preview: '{"t":1}',
  },
  { request_id: "r3", outcome: "timeout" },
];

function Both() {
  return (
    <>
      <HistoryView />
      <ActivityDrawer />
    </>
  );
}

const bodyRows = () => screen.queryAllByRole("row").slice(1);

describe("history view", () => {
  it("shows rows with their cells, filters, searches and counts", async () => {
    const { s } = renderView(Both);
    s.history.value = HISTORY;
    await settle();
    expect(bodyRows().map((r) => [...r.querySelectorAll("td")].map((td) => td.textContent))).toEqual([
      ["not a date at al", "You", "mail-tools", "ops", "approved"],
      [expect.stringMatching(/^03-07 \d\d:\d\d$/), "You", "delete", "n/a", "denied"],
      ["n/a", "You", "—", "n/a", "timeout"],
    ]);
    expect(screen.getByText("Showing 3 entries")).toBeTruthy();

    fireEvent.click(screen.getByRole("radio", { name: "Refusals" }));
    await settle();
    expect(bodyRows()).toHaveLength(2);
    fireEvent.input(screen.getByPlaceholderText("Search tool or profile"), { target: { value: "  DROP " } });
    await settle();
    expect(bodyRows()).toHaveLength(1);
    expect(screen.getByText("Showing 1 entry")).toBeTruthy();

    fireEvent.click(screen.getByRole("radio", { name: "Approvals" }));
    await settle();
    expect(screen.getByText("No history yet.")).toBeTruthy();
  });

  it("opens the detail drawer with parameters only when there are some", async () => {
    const { s } = renderView(Both);
    s.history.value = HISTORY;
    await settle();
    fireEvent.click(bodyRows()[1]);
    await settle();
    const drawer = screen.getByRole("dialog", { name: "Activity detail" });
    expect(within(drawer).getByText("Drop table")).toBeTruthy();
    expect(within(drawer).getByText("· delete")).toBeTruthy();
    expect(within(drawer).getByText('{"t":1}')).toBeTruthy();
    fireEvent.click(within(drawer).getByLabelText("Close"));
    await settle();
    expect(s.activityDetail.value).toBeNull();

    fireEvent.click(bodyRows()[2]);
    await settle();
    expect(within(screen.getByRole("dialog")).queryByText("Parameters")).toBeNull();
    expect(within(screen.getByRole("dialog")).getAllByText("n/a").length).toBeGreaterThanOrEqual(3);
  });

  it("asks for a sign-in when there are no rows and no user token", () => {
    renderView(HistoryView, { token: false });
    expect(screen.getByText("Sign in with OAuth so History can load activity.")).toBeTruthy();
  });

  it("opens a row's detail from a named button the keyboard reaches", async () => {
    const { s } = renderView(HistoryView);
    s.history.value = HISTORY;
    await settle();
    const open = screen.getAllByRole("button", { name: /^Details of / });
    expect(open).toHaveLength(3);
    open[1].focus();
    expect(document.activeElement).toBe(open[1]);
    fireEvent.click(open[1]);
    expect(s.activityDetail.value).toBe(HISTORY[1]);
  });
});
