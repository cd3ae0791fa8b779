// Texts of one row of the Policies view.
import { text, type Row } from "../dashboard/figures";

function pattern(policy: Row): Row {
  const p = policy["pattern"];
  return p && typeof p === "object" && !Array.isArray(p) ? (p as Row) : {};
}

/** "{plugin} · {action}" when the pattern has both, else the label, else the id. */
export function patternText(policy: Row): string {
  const p = pattern(policy);
  const plugin = text(p, "plugin");
  const action = text(p, "action");
  if (plugin && action) return `${plugin} · ${action}`;
  return text(policy, "label") || text(policy, "id");
}

export function policyTitle(policy: Row): string {
  return text(policy, "label") || patternText(policy);
}

/** UTC calendar date of `created_at` (seconds since the epoch), or "n/a". */
export function sinceText(createdAt: unknown): string {
  if (typeof createdAt !== "number" || !Number.isFinite(createdAt) || createdAt === 0) return "n/a";
  const d = new Date(createdAt * 1000);
  if (Number.isNaN(d.getTime())) return "n/a";
  return d.toISOString().slice(0, 10);
}

export function policyDetail(policy: Row): string {
  const profile = text(policy, "profile_id");
  return (
    patternText(policy) +
    (profile ? ` · profile ${profile}` : "") +
    ` · since ${sinceText(policy["created_at"])}` +
    (policy["enabled"] === false ? " · disabled" : "")
  );
}
