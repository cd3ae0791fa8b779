import { screen } from "@testing-library/preact";
import { describe, expect, it, vi } from "vitest";
import { settle } from "../../test/fakeCore";
import { renderView } from "../testkit";
import * as figures from "./figures";
import DashboardView from "./View";

describe("dashboard view", () => {
  it("shows the empty overview", () => {
    renderView(DashboardView);
    expect(screen.getByTestId("handle").textContent).toBe("@prof-1");
    expect([...screen.getByTestId("stat-strip").querySelectorAll(".stat-value")].map((e) => e.textContent)).toEqual([
      "0",
      "—",
      "0",
      "0 days",
      "0 days",
    ]);
    expect(screen.getByText("No activity yet. Approvals you decide will show up here.")).toBeTruthy();
    expect(screen.getByText("No decisions yet.")).toBeTruthy();
  });

  it("recomputes the figures only when the history, devices or plug-ins change", async () => {
    const spy = vi.spyOn(figures, "dashboardFigures");
    const { s } = renderView(DashboardView);
    const calls = () => spy.mock.calls.length;
    const first = calls();
    s.pending.value = [];
    s.note.value = "something else";
    await settle();
    expect(calls()).toBe(first);
    s.history.value = [{ outcome: "approved", plugin: "mail", decided_at: new Date().toISOString() }];
    await settle();
    expect(calls()).toBe(first + 1);
    expect(screen.getByText("mail · 1")).toBeTruthy();
    expect(screen.getByText("1 run")).toBeTruthy();
  });
});
