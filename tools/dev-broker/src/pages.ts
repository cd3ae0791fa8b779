// The broker's few HTML pages: the sign-in form of the authorization endpoint,
// its error page, and the /dev page for queueing requests by hand. No
// scripts; every inserted text is escaped.
import type { ApprovalRequest } from "./model.js";

export function escapeHtml(text: string): string {
  return text
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;")
    .replace(/'/g, "&#39;");
}

const STYLE = `
body{font-family:system-ui,sans-serif;background:#080B14;color:#F7FAFF;margin:0;display:flex;justify-content:center;min-height:100vh}
main{max-width:34rem;width:100%;padding:2.5rem 1.5rem}
h1{font-size:1.35rem;margin:0 0 .25rem}
p.lead{color:#C3CEE3;margin:0 0 1.5rem}
label{display:block;font-size:.85rem;color:#C3CEE3;margin:1rem 0 .35rem}
input,select,textarea{box-sizing:border-box;width:100%;padding:.6rem .7rem;border-radius:.5rem;border:1px solid #2A3550;background:#0F1524;color:#F7FAFF;font:inherit}
textarea{min-height:6rem;font-family:ui-monospace,monospace;font-size:.85rem}
.row{display:flex;gap:.75rem;margin-top:1.5rem}
button{padding:.6rem 1.1rem;border-radius:.5rem;border:1px solid #3D7BF6;background:#3D7BF6;color:#fff;font:inherit;cursor:pointer}
button.secondary{background:transparent;color:#C3CEE3;border-color:#2A3550}
.error{background:#3A1620;border:1px solid #7A2A3A;color:#FFD7DE;padding:.6rem .8rem;border-radius:.5rem;margin-bottom:1rem}
.note{background:#12305A;border:1px solid #3D7BF6;padding:.6rem .8rem;border-radius:.5rem;margin-bottom:1rem}
.muted{color:#8794AE;font-size:.85rem}
table{width:100%;border-collapse:collapse;margin-top:1rem;font-size:.85rem}
td,th{text-align:left;padding:.4rem .3rem;border-bottom:1px solid #1C2438;vertical-align:top}
code{font-family:ui-monospace,monospace;font-size:.8rem}
`;

function page(title: string, body: string): string {
  return `<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width,initial-scale=1">
<title>${escapeHtml(title)}</title><style>${STYLE}</style></head>
<body><main>${body}</main></body></html>`;
}

export interface SignInView {
  authorizationId: string;
  redirectHost: string;
  email: string;
  message: string | null;
  askTotp: boolean;
}

export function signInPage(view: SignInView): string {
  const error = view.message ? `<div class="error" role="alert">${escapeHtml(view.message)}</div>` : "";
  const totp = view.askTotp
    ? `<label for="totp">Two-factor code</label>
<input id="totp" name="totp" inputmode="numeric" autocomplete="one-time-code" pattern="[0-9 ]*" maxlength="8">`
    : "";
  return page(
    "Sign in · Kestrovan",
    `<h1>Sign in to Kestrovan</h1>
<p class="lead">Kestrovan Desktop asks to sign in. After signing in you return to the app at ${escapeHtml(view.redirectHost)}.</p>
${error}<form method="post" action="/oauth/authorize">
<input type="hidden" name="authorization" value="${escapeHtml(view.authorizationId)}">
<label for="email">E-mail</label>
<input id="email" name="email" type="email" autocomplete="username" value="${escapeHtml(view.email)}" required>
<label for="password">Password</label>
<input id="password" name="password" type="password" autocomplete="current-password" required>
${totp}
<div class="row"><button type="submit" name="action" value="sign-in">Sign in</button>
<button type="submit" name="action" value="cancel" class="secondary" formnovalidate>Cancel</button></div>
</form>
<p class="muted">Kestrovan development broker</p>`,
  );
}

export function errorPage(message: string): string {
  return page(
    "Kestrovan: error",
    `<h1>Sign-in cannot continue</h1><div class="error" role="alert">${escapeHtml(message)}</div>
<p class="muted">Close this tab and start the sign-in again from Kestrovan Desktop.</p>`,
  );
}

export interface DevView {
  origin: string;
  queued: string | null;
  error: string | null;
  requests: ApprovalRequest[];
}

export function devPage(view: DevView): string {
  const note = view.queued ? `<div class="note">Queued ${escapeHtml(view.queued)}.</div>` : "";
  const error = view.error ? `<div class="error" role="alert">${escapeHtml(view.error)}</div>` : "";
  const rows = view.requests
    .map((r) => {
      const p = r.payload;
      const text = (key: string) => escapeHtml(typeof p[key] === "string" ? (p[key] as string) : "");
      return `<tr><td><code>${escapeHtml(r.request_id)}</code></td><td>${text("plugin")} · ${text("action")}</td><td>${text(
        "summary",
      )}</td><td>${escapeHtml(r.status)}</td><td class="muted">${escapeHtml(r.source)}</td></tr>`;
    })
    .join("\n");
  return page(
    "Queue a request · Kestrovan development broker",
    `<h1>Queue an approval request</h1>
<p class="lead">Requests appear on every enrolled device of the demo account. The broker runs at <code>${escapeHtml(
      view.origin,
    )}</code>.</p>
${note}${error}<form method="post" action="/dev">
<label for="plugin">Plug-in</label><input id="plugin" name="plugin" value="files">
<label for="action">Action</label><input id="action" name="action" value="write">
<label for="summary">Summary</label><input id="summary" name="summary" value="Write 8 bytes to notes/todo.md">
<label for="risk_label">Risk label</label><input id="risk_label" name="risk_label" value="Writes files">
<label for="params_preview">Parameters preview</label>
<textarea id="params_preview" name="params_preview">{
  "path": "notes/todo.md",
  "content": "Buy milk"
}</textarea>
<div class="row"><button type="submit">Queue request</button></div>
</form>
<h1 style="margin-top:2rem;font-size:1.1rem">Recent requests</h1>
<table><thead><tr><th>Request</th><th>Tool</th><th>Summary</th><th>Status</th><th>From</th></tr></thead>
<tbody>${rows || '<tr><td colspan="5" class="muted">None yet.</td></tr>'}</tbody></table>`,
  );
}
