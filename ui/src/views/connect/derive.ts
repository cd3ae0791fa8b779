// Values the Connect view derives from the origin, the recipe and the apply results.
import type { Row } from "../dashboard/figures";
import type { ConnectApplyResult, ConnectClient, ConnectRecipe } from "../../records";

/** A recipe as the core answers it; tests and an empty screen give parts of one. */
type Recipe = Partial<ConnectRecipe>;

export interface ClientTarget {
  id: string;
  label: string;
  configPath: string;
  mergeKey: string;
  serverName: string;
  format: string;
}

export type PillTone = "ok" | "neutral" | "danger";

const asText = (v: unknown) => (v === undefined || v === null ? "" : typeof v === "string" ? v : String(v));

export function serverName(recipe: Recipe | null): string {
  return asText(recipe?.server_name) || "kestrovan";
}

export function recipeProfileId(recipe: Recipe | null): string {
  return asText(recipe?.profile_id);
}

export function recipeClients(recipe: Recipe | null): ClientTarget[] {
  const list: unknown = recipe?.clients;
  if (!Array.isArray(list)) return [];
  return list
    .filter((c): c is Partial<ConnectClient> => !!c && typeof c === "object")
    .map((c) => ({
      id: asText(c.id),
      label: asText(c.label),
      configPath: asText(c.config_path),
      mergeKey: asText(c.merge_key),
      serverName: asText(c.server_name),
      format: asText(c.format),
    }));
}

/** The fingerprint of the shown recipe, which an apply sends back. */
export function recipeHash(recipe: Recipe | null): string {
  return asText(recipe?.recipe_hash);
}

/** A JSON value as JSON text, with the controls JSON leaves raw (C1, bidirectional formatting) escaped too. */
export function quoted(value: unknown): string {
  return (JSON.stringify(value) ?? "null").replace(
    /[\u0080-\u009f\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069\u2028\u2029]/g,
    (c) => `\\u${c.charCodeAt(0).toString(16).toUpperCase().padStart(4, "0")}`,
  );
}

/** What goes into a target's file: the entry under the merge key and server name; null when it is not written. */
export function targetFragment(recipe: Recipe | null, client: ClientTarget): string | null {
  const entry = recipe?.entry;
  if ((client.format !== "json" && client.format !== "jsonc") || entry === undefined || entry === null) return null;
  return JSON.stringify({ [client.mergeKey]: { [client.serverName]: entry } }, null, 2);
}

/** The program an entry makes a client start, each part as exact JSON text; null when it starts none. */
export interface LocalProgram {
  command: string;
  args: string;
  env: string;
}

export function localProgram(entry: unknown): LocalProgram | null {
  if (!entry || typeof entry !== "object" || Array.isArray(entry)) return null;
  const e = entry as Row;
  if (!("command" in e) && !("args" in e) && !("env" in e)) return null;
  const list = (parts: string[]) => (parts.length ? parts.join(" ") : "none");
  const args = e["args"];
  const env = e["env"];
  return {
    command: "command" in e ? quoted(e["command"]) : "none named",
    args: args === undefined ? "none" : list(Array.isArray(args) ? args.map(quoted) : [quoted(args)]),
    env:
      env === undefined
        ? "none"
        : env && typeof env === "object" && !Array.isArray(env)
          ? list(Object.entries(env).map(([k, v]) => `${quoted(k)}=${quoted(v)}`))
          : quoted(env),
  };
}

export function programConfirmText(program: LocalProgram, files: number): string {
  return (
    "This entry starts a program on this computer whenever a client loads it.\n\n" +
    `Program: ${program.command}\nArguments: ${program.args}\nEnvironment: ${program.env}\n\n` +
    `Write it into ${files} client configuration file(s)?`
  );
}

/** The broker's MCP endpoint: scheme, host and port of the origin, then "/mcp". */
export function mcpUrl(origin: string): string {
  const trimmed = origin.trim();
  try {
    const url = new URL(trimmed);
    if (url.host) return `${url.protocol}//${url.host}/mcp`;
  } catch {
    // not an absolute URL: fall through
  }
  return `${trimmed.endsWith("/") ? trimmed.slice(0, -1) : trimmed}/mcp`;
}

/** The JSON to paste under a client's MCP server list by hand. */
export function manualJson(origin: string, recipe: Recipe | null): string {
  const entry = recipe && recipe.entry !== undefined && recipe.entry !== null ? recipe.entry : { url: mcpUrl(origin) };
  return JSON.stringify({ mcpServers: { [serverName(recipe)]: entry } }, null, 2);
}

export function recipeNote(recipe: Recipe): string {
  const profile = recipeProfileId(recipe) || "?";
  const server = asText(recipe.server_name) || "?";
  return `Recipe for profile ${profile} · server ${server} · ${recipeClients(recipe).length} client(s).`;
}

export function resultClientId(result: Partial<ConnectApplyResult>): string {
  return asText(result.client_id);
}

/** Results by client id; a later result for the same id replaces an earlier one. */
export function resultsByClient<R extends Partial<ConnectApplyResult>>(results: R[]): Map<string, R> {
  const map = new Map<string, R>();
  for (const r of results) {
    const id = resultClientId(r);
    if (id) map.set(id, r);
  }
  return map;
}

export function statusTone(status: string): PillTone {
  if (status === "written") return "ok";
  if (status === "already_registered" || status === "removed" || status === "not_registered") return "neutral";
  return "danger";
}

export function applyCounts(results: Partial<ConnectApplyResult>[]): {
  written: number;
  already: number;
  total: number;
} {
  const count = (s: string) => results.filter((r) => asText(r.status) === s).length;
  return { written: count("written"), already: count("already_registered"), total: results.length };
}

export function applyNote(results: Partial<ConnectApplyResult>[]): string {
  const { written, already, total } = applyCounts(results);
  return `Connect applied: ${written} written, ${already} already registered, ${total} client(s).`;
}

export function lastApplyLine(results: Partial<ConnectApplyResult>[]): string {
  const { written, already } = applyCounts(results);
  return `Last apply: ${written} written, ${already} already registered. Restart each client after install.`;
}

/** The note after disconnecting one client. */
export function disconnectNote(label: string, status: string): string {
  return status === "removed" ? `Disconnected ${label}.` : `${label} held no entry to remove.`;
}

/** The last results with one client's result put in place of its earlier one. */
export function withResult(results: ConnectApplyResult[], result: ConnectApplyResult): ConnectApplyResult[] {
  const id = result.client_id;
  return [...results.filter((r) => r.client_id !== id), result];
}
