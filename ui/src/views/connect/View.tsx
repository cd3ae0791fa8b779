// Connect: the broker's connect recipe, applying it to the local MCP clients,
// and the manual fallback (JSON snippet and MCP URL to copy). Every target
// shows its file, merge key and the exact entry written there; an apply names
// the recipe it showed by its fingerprint, and an entry that starts a program
// needs a second confirmation that spells the program out.

import { Copy, Download, RefreshCw } from "lucide-preact";
import { useMemo } from "preact/hooks";
import { ViewHeader } from "../../components/ViewHeader";
import { useStore } from "../../store";
import {
  applyNote,
  disconnectNote,
  lastApplyLine,
  localProgram,
  manualJson,
  mcpUrl,
  programConfirmText,
  quoted,
  recipeClients,
  recipeHash,
  recipeNote,
  resultsByClient,
  statusTone,
  targetFragment,
  withResult,
} from "./derive";
import "../screens.css";

const RECIPE_CHANGED = "The recipe changed since it was shown; review it again.";

export default function ConnectView() {
  const s = useStore();
  const busy = s.busy.value !== null;
  const signedIn = s.hasUserToken.value;
  const recipe = s.recipe.value;
  const results = s.connectResults.value;
  const origin = s.origin.value;
  const url = useMemo(() => mcpUrl(origin), [origin]);
  const json = useMemo(() => manualJson(origin, recipe), [origin, recipe]);
  const clients = useMemo(() => recipeClients(recipe), [recipe]);
  const byClient = useMemo(() => resultsByClient(results), [results]);

  async function refreshRecipe() {
    const r = await s.loadRecipe();
    if (r) s.setNote(recipeNote(r));
  }

  async function apply() {
    const shown = recipe;
    const hash = recipeHash(shown);
    if (!shown || !hash) return;
    const program = localProgram(shown.entry);
    if (program) {
      const files = clients.filter((c) => targetFragment(shown, c) !== null).length;
      if (!(await s.deps.confirm(programConfirmText(program, files)))) {
        s.setNote("Nothing written: the program was not confirmed.");
        return;
      }
    }
    const r = await s.runAction("connect-apply", () =>
      s.deps.invoke("connect_apply_cmd", { recipeHash: hash, programConfirmed: program !== null }),
    );
    // The broker serves another recipe now: show it for review, keeping the error.
    if (!r && s.error.value === RECIPE_CHANGED) await s.loadRecipe({ keepBanner: true });
    if (!r || !Array.isArray(r.value)) return;
    s.connectResults.value = r.value;
    s.setNote(applyNote(r.value));
  }

  async function disconnect(id: string, label: string) {
    const r = await s.runAction("connect-disconnect", () => s.deps.invoke("connect_disconnect_cmd", { clientId: id }));
    if (!r || !r.value || typeof r.value !== "object") return;
    s.connectResults.value = withResult(s.connectResults.value, r.value);
    s.setNote(disconnectNote(label, r.value.status));
  }

  function copy(textToCopy: string, done: string) {
    const clip = typeof navigator !== "undefined" ? navigator.clipboard : undefined;
    const write = clip ? clip.writeText(textToCopy) : Promise.reject(new Error("no clipboard"));
    write.then(
      () => s.setNote(done),
      () => s.setNote("Could not copy to clipboard."),
    );
  }

  return (
    <>
      <ViewHeader
        title="Connect"
        subtitle="Write the Kestrovan MCP URL into each tool's user settings (global only, never project-scoped). Restart the tool after install. Plugin credentials are configured in Gateway (admin only)."
      >
        <button class="btn btn-secondary" disabled={busy || !signedIn} onClick={() => void refreshRecipe()}>
          <RefreshCw size={16} /> Refresh recipe
        </button>
        <button
          class="btn btn-primary"
          disabled={busy || !signedIn || !recipeHash(recipe)}
          onClick={() => void apply()}
        >
          <Download size={16} /> Apply to local clients
        </button>
      </ViewHeader>

      <section class="card card-pad">
        <div class="row-head">
          <h3>Manual config (URL + JSON)</h3>
          <span class="pill pill-accent">Public DNS</span>
        </div>
        <p class="small muted">
          Fallback: copy the JSON (includes the URL) and paste under "mcpServers" in the client, or copy the URL alone
          for a remote connector.
        </p>
        <pre class="code-block mono" data-testid="manual-json">
          {json}
        </pre>
        <div class="button-row">
          <button class="btn btn-secondary" onClick={() => copy(json, "JSON copied.")}>
            <Copy size={15} /> Copy JSON
          </button>
          <button class="btn btn-secondary" onClick={() => copy(url, "URL copied.")}>
            <Copy size={15} /> Copy URL
          </button>
        </div>
      </section>

      <section class="card">
        {clients.length === 0 ? (
          <p class="card-empty muted">
            {signedIn
              ? "Refresh the recipe to list local MCP clients."
              : "Sign in so Connect can load the host recipe."}
          </p>
        ) : (
          <ul class="rows">
            {clients.map((c, i) => {
              const result = byClient.get(c.id);
              const status = result ? result.status : null;
              const tone = status === null ? null : statusTone(status);
              const fragment = targetFragment(recipe, c);
              return (
                <li class="row" key={c.id || i} data-testid="client-row" data-client={c.id}>
                  <div class="grow">
                    <div class="row-title">
                      <span class="ellipsis">{c.label || c.id}</span>
                      {c.configPath && <span class="pill pill-accent">Path known</span>}
                      {status !== null && (
                        <span class={`pill ${tone === "neutral" ? "" : `pill-${tone}`}`} data-testid="client-status">
                          {status}
                        </span>
                      )}
                    </div>
                    <div class="row-sub mono tiny faint break-all">
                      {c.configPath || "Config path from host recipe"}
                    </div>
                    {fragment === null ? (
                      <div class="tiny muted">Left alone: format {quoted(c.format)} is not JSON.</div>
                    ) : (
                      <>
                        <div class="tiny muted break-all" data-testid="client-key">
                          Merge key {quoted(c.mergeKey)} · server {quoted(c.serverName)}
                        </div>
                        <pre class="code-block mono" data-testid="client-entry">
                          {fragment}
                        </pre>
                        <div class="button-row">
                          <button
                            class="btn btn-secondary"
                            data-testid="client-disconnect"
                            disabled={busy || !signedIn}
                            onClick={() => void disconnect(c.id, c.label || c.id)}
                          >
                            Disconnect
                          </button>
                        </div>
                      </>
                    )}
                  </div>
                </li>
              );
            })}
          </ul>
        )}
      </section>

      {results.length > 0 && <p class="small muted">{lastApplyLine(results)}</p>}
    </>
  );
}
