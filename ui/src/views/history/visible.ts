// Filtering, searching and row texts of the activity history.
import { text, type Row } from "../dashboard/figures";

export type HistoryFilter = "all" | "approvals" | "refusals" | "writes";

export const HISTORY_FILTERS: { id: HistoryFilter; label: string }[] = [
  { id: "all", label: "Everything" },
  { id: "approvals", label: "Approvals" },
  { id: "refusals", label: "Refusals" },
  { id: "writes", label: "Writes" },
];

const containsAny = (value: string, needles: string[]) => needles.some((n) => value.includes(n));

function passesFilter(row: Row, filter: HistoryFilter): boolean {
  const outcome = text(row, "outcome").toLowerCase();
  switch (filter) {
    case "approvals":
      return containsAny(outcome, ["approv", "allow", "ok"]);
    case "refusals":
      return containsAny(outcome, ["den", "refus", "block", "timeout", "expir"]);
    case "writes":
      return containsAny(text(row, "risk_class").toLowerCase(), ["write", "intense"]);
    default:
      return true;
  }
}

/** Rows that pass the filter and the search, in the order received. */
export function visibleHistory(history: Row[], filter: HistoryFilter, search: string): Row[] {
  const needle = search.trim().toLowerCase();
  return history.filter((row) => {
    if (!passesFilter(row, filter)) return false;
    if (!needle) return true;
    return ["summary", "plugin", "action", "profile_id"].some((k) => text(row, k).toLowerCase().includes(needle));
  });
}

/** The decision time shown for a row: `decided_at`, else `created_at`. */
export function rowWhen(row: Row): string {
  return text(row, "decided_at") || text(row, "created_at");
}

export function toolCell(row: Row): string {
  return text(row, "plugin") || text(row, "action") || "—";
}

export function drawerTitle(row: Row): string {
  return text(row, "plugin") || text(row, "action") || "Call";
}

export function orNa(value: string): string {
  return value || "n/a";
}

/** Parameters preview as shown in the drawer; non-text previews are shown as JSON. */
export function paramsText(row: Row): string {
  const v = row["params_preview"];
  if (v === undefined || v === null) return "";
  if (typeof v === "string") return v;
  try {
    return JSON.stringify(v, null, 2);
  } catch {
    return String(v);
  }
}

export function showingText(n: number): string {
  return n === 1 ? "Showing 1 entry" : `Showing ${n} entries`;
}
