import { fireEvent, screen, waitFor, within } from "@testing-library/preact";
import { afterEach, describe, expect, it, vi } from "vitest";
import { FakeCore } from "../test/fakeCore";
import { mountApp } from "../test/mountApp";
import type { OnDemandGlobal } from "../views/onDemand";
import { VIEWS_SCRIPT } from "./App";

const viewsScripts = () =>
  [...document.head.querySelectorAll("script")].filter((s) => s.getAttribute("src") === VIEWS_SCRIPT);

afterEach(() => {
  vi.unstubAllEnvs();
  delete (globalThis as OnDemandGlobal).kestrovanViews;
});

describe("screens from the on-demand script", () => {
  it("say they are loading, show a failed load with a retry that loads the script again, then come up", async () => {
    // As built: the screens come from assets/views.js, not from an import.
    vi.stubEnv("PROD", true);
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    const s = mountApp(new FakeCore().on("user_policies", () => ({ items: [] })));

    // A dialog's failure shows in a dialog, which closes like the dialog would.
    fireEvent.click(await screen.findByRole("button", { name: "Switch users" }));
    expect(viewsScripts()).toHaveLength(1);
    viewsScripts()[0]!.dispatchEvent(new Event("error"));
    const dialog = await screen.findByRole("dialog", { name: "Switch user" });
    expect(within(dialog).getByRole("alert").textContent).toContain("the screens script did not load");
    fireEvent.click(within(dialog).getByRole("button", { name: "Close" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(s.switchUserOpen.value).toBe(false);

    // A view says it is loading, and its "Try again" adds the script anew.
    fireEvent.click(screen.getByRole("button", { name: "Policies" }));
    expect(await screen.findByText("Loading…")).toBeTruthy();
    expect(viewsScripts()).toHaveLength(1);
    viewsScripts()[0]!.dispatchEvent(new Event("error"));
    expect((await screen.findByRole("alert")).textContent).toContain("the screens script did not load");
    expect(viewsScripts()).toHaveLength(0);
    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    await waitFor(() => expect(viewsScripts()).toHaveLength(1));
    await import("../views/onDemand"); // what the script does when it runs: publish the screens
    viewsScripts()[0]!.dispatchEvent(new Event("load"));
    await screen.findByText(/No learned policies yet/);

    // Once loaded, the others open without another script.
    fireEvent.click(screen.getByRole("button", { name: "Switch users" }));
    await screen.findByRole("dialog", { name: "Switch user" });
    expect(screen.queryByRole("alert")).toBeNull();
    expect(viewsScripts()).toHaveLength(1);
  });
});
