import { fireEvent, render, screen } from "@testing-library/preact";
import { describe, expect, it } from "vitest";
import { KEYS } from "../lib/prefs";
import { StoreContext } from "../store";
import { FakeCore, makeStore, memoryPrefs } from "../test/fakeCore";
import { Rail } from "./Rail";

function renderRail(stored: Record<string, string> = {}) {
  const prefs = memoryPrefs(stored);
  const s = makeStore(new FakeCore(), { prefs });
  render(
    <StoreContext.Provider value={s}>
      <Rail />
    </StoreContext.Provider>,
  );
  return { s, prefs, rail: screen.getByTestId("rail") };
}

describe("rail", () => {
  it("starts expanded at 232 pixels with the six views and the account strip", () => {
    const { rail } = renderRail();
    expect(rail.style.width).toBe("232px");
    expect(screen.getAllByRole("button").map((b) => b.getAttribute("aria-label") ?? b.title)).toEqual([
      "Collapse sidebar",
      "Dashboard",
      "Approvals",
      "History",
      "Connect",
      "Devices",
      "Policies",
      "Open Profile",
      "Switch users",
    ]);
    expect(screen.getByText("Account")).toBeTruthy();
    expect(screen.getByText("No email")).toBeTruthy();
  });

  it("collapsing keeps the width; expanding opens at least 232 and stores both", () => {
    const { rail, prefs } = renderRail({ [KEYS.railWidth]: "180" });
    fireEvent.click(screen.getByLabelText("Collapse sidebar"));
    expect(rail.style.width).toBe("72px");
    expect(prefs.get(KEYS.railCollapsed)).toBe("1");
    expect(screen.queryByRole("separator")).toBeNull();
    fireEvent.click(screen.getByLabelText("Expand sidebar"));
    expect(rail.style.width).toBe("232px");
    expect([prefs.get(KEYS.railCollapsed), prefs.get(KEYS.railWidth)]).toEqual(["0", "232"]);
  });

  it("dragging the edge to 80 pixels collapses the rail at 72 and stores it on release", () => {
    const { rail, prefs, s } = renderRail();
    const handle = screen.getByRole("separator", { name: "Resize sidebar" });
    fireEvent.pointerDown(handle, { clientX: 232, pointerId: 1 });
    expect(s.resizing.value).toBe(true);
    fireEvent.pointerMove(handle, { clientX: 300, pointerId: 1 });
    expect(rail.style.width).toBe("300px");
    fireEvent.pointerMove(handle, { clientX: 80, pointerId: 1 });
    fireEvent.pointerUp(handle, { clientX: 80, pointerId: 1 });
    expect(s.resizing.value).toBe(false);
    expect(rail.style.width).toBe("72px");
    expect([prefs.get(KEYS.railCollapsed), prefs.get(KEYS.railWidth)]).toEqual(["1", "80"]);
    fireEvent.click(screen.getByLabelText("Expand sidebar"));
    expect(rail.style.width).toBe("232px");
  });

  it("shows the pending count on Approvals and switches views", () => {
    const { s } = renderRail();
    s.pending.value = [{ request_id: "a" }, { request_id: "b" }] as never;
    fireEvent.click(screen.getByLabelText("History"));
    expect(s.view.value).toBe("history");
    expect(screen.getByLabelText("Approvals").textContent).toContain("2");
    fireEvent.click(screen.getByTitle("Open Profile"));
    expect(s.view.value).toBe("profile");
  });
});
