import { act, fireEvent, screen, waitFor } from "@testing-library/preact";
import { describe, expect, it, vi } from "vitest";
import { FakeCore } from "../test/fakeCore";
import { mountApp } from "../test/mountApp";

describe("a view that fails to render", () => {
  it("shows an error card with the error text and a way back, and the rest of the window keeps working", async () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    const core = new FakeCore().on("user_policies", () => ({ items: [null] }));
    const s = mountApp(core);
    await screen.findByRole("button", { name: "Policies" });
    fireEvent.click(screen.getByRole("button", { name: "Policies" }));
    const card = await screen.findByRole("alert");
    expect(card.textContent).toContain("This screen failed to show");
    expect(card.textContent).toMatch(/Cannot read properties of null|null/);
    expect(screen.getByTestId("rail")).toBeTruthy();

    core.on("user_policies", () => ({ items: [] }));
    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    await screen.findByText(/No learned policies yet/);
    expect(screen.queryByText("This screen failed to show")).toBeNull();

    core.on("user_policies", () => ({ items: [null] }));
    await s.loadPolicies();
    await screen.findByText("This screen failed to show");
    fireEvent.click(screen.getByRole("button", { name: "Dashboard" }));
    await waitFor(() => expect(screen.queryByText("This screen failed to show")).toBeNull());
    expect(s.view.value).toBe("dashboard");
  }, 20000);
});

describe("the polite announcer", () => {
  it("puts each announcement into a node of its own, so WebKitGTK reports it as a change", async () => {
    const s = mountApp(new FakeCore());
    const region = await screen.findByTestId("announcer");
    expect(region.getAttribute("aria-live")).toBe("polite");
    const said: Element[] = [];
    // The same text again is a new arrival, told again.
    for (const text of [
      "New approval request: Deploy.",
      "New approval request: Send.",
      "New approval request: Send.",
    ]) {
      act(() => {
        s.announcement.value = { text };
      });
      expect(region.textContent).toBe(text);
      said.push(region.firstElementChild!);
    }
    expect(new Set(said).size).toBe(3);
    expect(said.slice(0, 2).some((node) => node.isConnected)).toBe(false);
    expect(region.children).toHaveLength(1);
  });
});
