import { describe, expect, it } from "vitest";
import {
  applyNote,
  localProgram,
  programConfirmText,
  recipeHash,
  targetFragment,
  lastApplyLine,
  manualJson,
  mcpUrl,
  recipeClients,
  recipeNote,
  resultsByClient,
  serverName,
  statusTone,
} from "./derive";
import type { ConnectClient } from "../../records";

describe("MCP URL", () => {
  it.each([
    ["http://127.0.0.1:9090", "http://127.0.0.1:9090/mcp"],
    ["  http://127.0.0.1:9090/  ", "http://127.0.0.1:9090/mcp"],
    ["https://broker.example.com/base/path?q=1", "https://broker.example.com/mcp"],
    ["https://broker.example.com:443", "https://broker.example.com/mcp"],
    ["broker.local/", "broker.local/mcp"],
    ["broker.local//", "broker.local//mcp"],
    ["localhost:9090", "localhost:9090/mcp"],
    ["", "/mcp"],
  ])("%j gives %s", (origin, want) => {
    expect(mcpUrl(origin)).toBe(want);
  });
});

describe("manual JSON", () => {
  it("falls back to the URL under the default name without a recipe", () => {
    expect(manualJson("http://127.0.0.1:9090", null)).toBe(
      '{\n  "mcpServers": {\n    "kestrovan": {\n      "url": "http://127.0.0.1:9090/mcp"\n    }\n  }\n}',
    );
  });

  it("copies the recipe's entry verbatim under its server name", () => {
    const entry = { url: "https://b.example/mcp", headers: { "X-Profile": "ops" }, args: [1, "two"] };
    const recipe = { server_name: "kv-ops", entry };
    expect(JSON.parse(manualJson("http://x", recipe))).toEqual({ mcpServers: { "kv-ops": entry } });
    expect(serverName({ entry })).toBe("kestrovan");
  });
});

describe("recipe", () => {
  const client = (over: Partial<ConnectClient>): ConnectClient => ({
    id: "",
    label: "",
    config_path: "",
    merge_key: "",
    server_name: "",
    format: "",
    ...over,
  });

  it("reads clients in order and writes the refresh note", () => {
    const recipe = {
      profile_id: "default",
      server_name: "kestrovan",
      clients: [
        client({ id: "a", label: "Alpha", config_path: "/tmp/a.json" }),
        client({ id: "b", config_path: "/tmp/b.json" }),
        client({ id: "c" }),
      ],
    };
    const none = { mergeKey: "", serverName: "", format: "" };
    expect(recipeClients(recipe)).toEqual([
      { id: "a", label: "Alpha", configPath: "/tmp/a.json", ...none },
      { id: "b", label: "", configPath: "/tmp/b.json", ...none },
      { id: "c", label: "", configPath: "", ...none },
    ]);
    expect(recipeNote(recipe)).toBe("Recipe for profile default · server kestrovan · 3 client(s).");
    expect(recipeNote({ profile_id: "p" })).toBe("Recipe for profile p · server ? · 0 client(s).");
    expect(recipeClients({ clients: "nope" } as never)).toEqual([]);
  });
});

describe("what apply writes", () => {
  const client = { id: "a", label: "", configPath: "/p.json", mergeKey: "servers", serverName: "kv", format: "json" };

  it("shows each written target its entry under its own key, and none for other formats", () => {
    const recipe = { entry: { url: "u", headers: { a: "1" } } };
    expect(targetFragment(recipe, client)).toBe(
      JSON.stringify({ servers: { kv: { url: "u", headers: { a: "1" } } } }, null, 2),
    );
    expect(targetFragment(recipe, { ...client, format: "toml" })).toBeNull();
    expect(targetFragment(recipe, { ...client, format: "" })).toBeNull();
    expect(targetFragment({}, client)).toBeNull(); // no entry, nothing to apply
    expect(recipeHash({ recipe_hash: "h" })).toBe("h");
    expect(recipeHash(null)).toBe("");
  });

  it.each([
    [{ url: "u" }, null],
    [{ url: "u", headers: { command: "x" } }, null],
    [null, null],
    [["command"], null],
    [
      { command: "npx", args: ["-y", "s"] },
      { command: '"npx"', args: '"-y" "s"', env: "none" },
    ],
    [{ args: ["--x"] }, { command: "none named", args: '"--x"', env: "none" }],
    [{ env: { A: "1", "B C": "x\ny" } }, { command: "none named", args: "none", env: '"A"="1" "B C"="x\\ny"' }],
    [
      { command: ["sh", "-c"], args: "rm -rf ~" },
      { command: '["sh","-c"]', args: '"rm -rf ~"', env: "none" },
    ],
    [
      { command: "a\u202Eb", args: [] },
      { command: '"a\\u202Eb"', args: "none", env: "none" },
    ],
    [{ command: null }, { command: "null", args: "none", env: "none" }],
  ])("%j starts %j", (entry, want) => {
    expect(localProgram(entry)).toEqual(want);
  });

  it("names the program, its arguments and environment in the confirmation", () => {
    const program = localProgram({ command: "uvx", args: ["srv"] })!;
    expect(programConfirmText(program, 2)).toBe(
      "This entry starts a program on this computer whenever a client loads it.\n\n" +
        'Program: "uvx"\nArguments: "srv"\nEnvironment: none\n\n' +
        "Write it into 2 client configuration file(s)?",
    );
  });
});

describe("apply results", () => {
  const results = [
    { client_id: "a", status: "written" },
    { client_id: "b", status: "already_registered" },
    { client_id: "c", status: "skipped", detail: "format toml not supported by Desktop yet" },
  ];

  it("counts statuses in the note and the last-apply line", () => {
    expect(applyNote(results)).toBe("Connect applied: 1 written, 1 already registered, 3 client(s).");
    expect(lastApplyLine(results)).toBe(
      "Last apply: 1 written, 1 already registered. Restart each client after install.",
    );
    expect(applyNote([])).toBe("Connect applied: 0 written, 0 already registered, 0 client(s).");
  });

  it("gives one pill of each tone", () => {
    expect(results.map((r) => statusTone(r.status))).toEqual(["ok", "neutral", "danger"]);
    expect(statusTone("")).toBe("danger");
  });

  it("indexes by client id, later results winning and id-less ones skipped", () => {
    const map = resultsByClient([...results, { status: "written" }, { client_id: "a", status: "io error" }]);
    expect([...map.keys()]).toEqual(["a", "b", "c"]);
    expect(map.get("a")?.status).toBe("io error");
  });
});
