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
      "Profile of Account",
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

  it.each([
    ["collapses the rail at 72", [300, 80], "up", "72px", ["1", "80"]],
    ["widens the rail", [300], "up", "300px", ["0", "300"]],
    ["ends on a cancelled pointer too", [80], "cancel", "72px", ["1", "80"]],
  ] as const)("dragging the edge %s and stores it on release", (_name, moves, end, width, stored) => {
    const { rail, prefs, s } = renderRail();
    const handle = screen.getByRole("separator", { name: "Resize sidebar" });
    fireEvent.pointerDown(handle, { clientX: 232, pointerId: 1 });
    expect(s.resizing.value).toBe(true);
    expect(document.body.classList.contains("no-select")).toBe(true);
    // The pointer leaves the handle at once, and the handle goes away when the rail collapses.
    for (const x of moves) fireEvent.pointerMove(window, { clientX: x, pointerId: 1 });
    if (end === "up") fireEvent.pointerUp(window, { clientX: moves.at(-1), pointerId: 1 });
    else fireEvent.pointerCancel(window, { pointerId: 1 });
    expect(s.resizing.value).toBe(false);
    expect(document.body.classList.contains("no-select")).toBe(false);
    expect(rail.style.width).toBe(width);
    expect([prefs.get(KEYS.railCollapsed), prefs.get(KEYS.railWidth)]).toEqual(stored);
    fireEvent.pointerMove(window, { clientX: 400, pointerId: 1 });
    expect(rail.style.width).toBe(width);
  });

  it("shows the pending count on Approvals and switches views", () => {
    const { s } = renderRail();
    s.pending.value = [{ request_id: "a" }, { request_id: "b" }] as never;
    fireEvent.click(screen.getByLabelText("History"));
    expect(s.view.value).toBe("history");
    expect(screen.getByRole("button", { name: "Approvals, 2 pending" }).textContent).toContain("2");
    fireEvent.click(screen.getByTitle("Open Profile"));
    expect(s.view.value).toBe("profile");
  });
});
