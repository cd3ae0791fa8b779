import { fireEvent, screen } from "@testing-library/preact";
import { describe, expect, it } from "vitest";
import { FakeCore, settle } from "../../test/fakeCore";
import { renderView } from "../testkit";
import ConnectView from "./View";

const RECIPE = {
  profile_id: "default",
  server_name: "kestrovan",
  entry: { url: "http://127.0.0.1:9090/mcp" },
  clients: [
    { id: "alpha", label: "Alpha", config_path: "/tmp/a.json" },
    { id: "beta", label: "", config_path: "" },
    { id: "gamma", label: "Gamma", config_path: "/tmp/c.toml" },
  ],
};

describe("connect view", () => {
  it("refreshes the recipe, applies it and shows one pill per result", async () => {
    const core = new FakeCore()
      .on("connect_recipe_cmd", () => RECIPE)
      .on("connect_apply_cmd", () => [
        { client_id: "alpha", config_path: "/tmp/a.json", status: "written", detail: null },
        { client_id: "beta", config_path: "", status: "already_registered", detail: null },
        {
          client_id: "gamma",
          config_path: "/tmp/c.toml",
          status: "skipped",
          detail: "format toml not supported by Desktop yet",
        },
      ]);
    const { s } = renderView(ConnectView, { core });
    expect(screen.getByText("Refresh the recipe to list local MCP clients.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Refresh recipe" }));
    await settle();
    expect(s.note.value).toBe("Recipe for profile default · server kestrovan · 3 client(s).");
    const rows = screen.getAllByTestId("client-row");
    expect(rows.map((r) => r.querySelector(".row-sub")?.textContent)).toEqual([
      "/tmp/a.json",
      "Config path from host recipe",
      "/tmp/c.toml",
    ]);
    expect(rows[1].textContent).toContain("beta");
    expect(rows[1].textContent).not.toContain("Path known");

    fireEvent.click(screen.getByRole("button", { name: "Apply to local clients" }));
    await settle();
    expect(s.note.value).toBe("Connect applied: 1 written, 1 already registered, 3 client(s).");
    expect(screen.getAllByTestId("client-status").map((p) => [p.textContent, p.className])).toEqual([
      ["written", "pill pill-ok"],
      ["already_registered", "pill "],
      ["skipped", "pill pill-danger"],
    ]);
    expect(
      screen.getByText("Last apply: 1 written, 1 already registered. Restart each client after install."),
    ).toBeTruthy();
    expect(screen.queryByText(/not supported/)).toBeNull();
  });

  it("reports a refused clipboard in the note and leaves the error alone", async () => {
    const { s } = renderView(ConnectView, { token: false });
    s.setError("unauthorized");
    Object.defineProperty(navigator, "clipboard", {
      configurable: true,
      value: { writeText: () => Promise.reject(new Error("denied")) },
    });
    fireEvent.click(screen.getByRole("button", { name: "Copy URL" }));
    await settle();
    expect([s.note.value, s.error.value]).toEqual(["Could not copy to clipboard.", "unauthorized"]);
    expect(screen.getByText("Sign in so Connect can load the host recipe.")).toBeTruthy();
    expect((screen.getByRole("button", { name: "Apply to local clients" }) as HTMLButtonElement).disabled).toBe(true);
  });
});
