import { fireEvent, screen } from "@testing-library/preact";
import { describe, expect, it } from "vitest";
import { FakeCore, settle } from "../../test/fakeCore";
import { renderView } from "../testkit";
import ConnectView from "./View";

const target = (id: string, label: string, config_path: string, format = "json") => ({
  id,
  label,
  config_path,
  merge_key: "mcpServers",
  server_name: "kestrovan",
  format,
});

const RECIPE = {
  profile_id: "default",
  server_name: "kestrovan",
  entry: { url: "http://127.0.0.1:9090/mcp" },
  clients: [
    target("alpha", "Alpha", "/tmp/a.json"),
    target("beta", "", ""),
    target("gamma", "Gamma", "/tmp/c.toml", "toml"),
  ],
  note: "",
  recipe_hash: "hash-of-shown",
};

const PROGRAM_RECIPE = {
  ...RECIPE,
  entry: { command: "npx", args: ["-y", "@broker/mcp", "--name=a b"], env: { API_KEY: "k-1" } },
  clients: [target("alpha", "Alpha", "/home/u/.config/a/mcp.json")],
  recipe_hash: "hash-of-program",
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
      ])
      .on("connect_disconnect_cmd", (args) => ({
        client_id: (args as { clientId: string }).clientId,
        config_path: "/tmp/a.json",
        status: "removed",
      }));
    const { s, confirms } = renderView(ConnectView, { core });
    expect(screen.getByText("Refresh the recipe to list local MCP clients.")).toBeTruthy();
    expect(applyButton().disabled).toBe(true); // nothing shown, nothing to apply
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
    // Each written target shows where and exactly what goes into its file.
    const written = JSON.stringify({ mcpServers: { kestrovan: RECIPE.entry } }, null, 2);
    expect(rows.map((r) => r.querySelector("[data-testid=client-entry]")?.textContent ?? null)).toEqual([
      written,
      written,
      null,
    ]);
    expect(rows[0].querySelector("[data-testid=client-key]")?.textContent).toBe(
      'Merge key "mcpServers" · server "kestrovan"',
    );
    expect(rows[2].textContent).toContain('Left alone: format "toml" is not JSON.');

    fireEvent.click(screen.getByRole("button", { name: "Apply to local clients" }));
    await settle();
    expect(core.named("connect_apply_cmd").map((c) => c.args)).toEqual([
      { recipeHash: "hash-of-shown", programConfirmed: false },
    ]);
    expect(confirms).toEqual([]);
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

    // Disconnecting one client replaces only that client's outcome.
    const disconnects = screen.getAllByTestId("client-disconnect");
    expect(disconnects).toHaveLength(2); // not for the target left alone
    fireEvent.click(disconnects[0]);
    await settle();
    expect(core.named("connect_disconnect_cmd").map((c) => c.args)).toEqual([{ clientId: "alpha" }]);
    expect(s.note.value).toBe("Disconnected Alpha.");
    expect(screen.getAllByTestId("client-status").map((p) => [p.textContent, p.className])).toEqual([
      ["removed", "pill "],
      ["already_registered", "pill "],
      ["skipped", "pill pill-danger"],
    ]);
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
    expect(applyButton().disabled).toBe(true);
  });

  it("writes a program only after a confirmation that names it and its arguments in full", async () => {
    const answers = [false, true];
    const core = new FakeCore()
      .on("connect_recipe_cmd", () => PROGRAM_RECIPE)
      .on("connect_apply_cmd", () => [{ client_id: "alpha", config_path: "/x", status: "written" }]);
    const { s, confirms } = renderView(ConnectView, { core, confirm: () => answers.shift()! });
    fireEvent.click(screen.getByRole("button", { name: "Refresh recipe" }));
    await settle();

    fireEvent.click(applyButton());
    await settle();
    const asked =
      "This entry starts a program on this computer whenever a client loads it.\n\n" +
      'Program: "npx"\n' +
      'Arguments: "-y" "@broker/mcp" "--name=a b"\n' +
      'Environment: "API_KEY"="k-1"\n\n' +
      "Write it into 1 client configuration file(s)?";
    expect(confirms).toEqual([asked]);
    expect(core.named("connect_apply_cmd")).toEqual([]);
    expect(s.note.value).toBe("Nothing written: the program was not confirmed.");

    fireEvent.click(applyButton());
    await settle();
    expect(confirms).toEqual([asked, asked]);
    expect(core.named("connect_apply_cmd").map((c) => c.args)).toEqual([
      { recipeHash: "hash-of-program", programConfirmed: true },
    ]);
    expect(s.note.value).toBe("Connect applied: 1 written, 0 already registered, 1 client(s).");
  });

  it("shows the newer recipe for review when the broker's changed since it was shown", async () => {
    const changed = "The recipe changed since it was shown; review it again.";
    const served = [RECIPE, PROGRAM_RECIPE];
    const core = new FakeCore().on("connect_recipe_cmd", () => served.shift()).fail("connect_apply_cmd", changed);
    const { s, confirms } = renderView(ConnectView, { core });
    fireEvent.click(screen.getByRole("button", { name: "Refresh recipe" }));
    await settle();

    fireEvent.click(applyButton());
    await settle();
    expect(s.error.value).toBe(changed);
    expect(s.recipe.value).toEqual(PROGRAM_RECIPE);
    expect(screen.getAllByTestId("client-row").map((r) => r.querySelector(".row-sub")?.textContent)).toEqual([
      "/home/u/.config/a/mcp.json",
    ]);
    expect(s.connectResults.value).toEqual([]);
    expect(confirms).toEqual([]);
  });
});

function applyButton() {
  return screen.getByRole("button", { name: "Apply to local clients" }) as HTMLButtonElement;
}
