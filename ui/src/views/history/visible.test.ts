import { describe, expect, it } from "vitest";
import { drawerTitle, paramsText, showingText, toolCell, visibleHistory, type HistoryFilter } from "./visible";

const rows = [
  { request_id: "r1", outcome: "approved", risk_class: "read", plugin: "mail-tools", summary: "Send digest" },
  { request_id: "r2", outcome: "auto_allow", risk_class: "WRITE", plugin: "files", profile_id: "ops" },
  { request_id: "r3", outcome: "denied", risk_class: "intense", action: "delete" },
  { request_id: "r4", outcome: "timeout", plugin: "calendar" },
  { request_id: "r5", outcome: "expired", risk_class: "read" },
  { request_id: "r6", outcome: "revoked", plugin: "Mail" },
  { request_id: "r7", outcome: "Blocked" },
  { request_id: "r8" },
];
const ids = (filter: HistoryFilter, search = "") => visibleHistory(rows, filter, search).map((r) => r.request_id);

describe("visibleHistory", () => {
  it.each<[HistoryFilter, string, string[]]>([
    ["all", "", ["r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8"]],
    // plain substring tests: "revoked" contains "ok"
    ["approvals", "", ["r1", "r2", "r6"]],
    ["refusals", "", ["r3", "r4", "r5", "r7"]],
    ["writes", "", ["r2", "r3"]],
    ["all", "  Mail ", ["r1", "r6"]],
    ["all", "OPS", ["r2"]],
    ["all", "digest", ["r1"]],
    ["all", "delete", ["r3"]],
    ["approvals", "mail", ["r1", "r6"]],
    ["writes", "calendar", []],
    ["all", "   ", ["r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8"]],
  ])("filter %s with search %j", (filter, search, want) => {
    expect(ids(filter, search)).toEqual(want);
  });
});

describe("row texts", () => {
  it.each([
    [{ plugin: "mail", action: "send" }, "mail", "mail"],
    [{ action: "send" }, "send", "send"],
    [{ plugin: "", action: "" }, "—", "Call"],
    [{}, "—", "Call"],
  ])("%j", (row, tool, title) => {
    expect([toolCell(row), drawerTitle(row)]).toEqual([tool, title]);
  });

  it("shows parameter previews as given, or as indented JSON when they are not text", () => {
    expect(paramsText({ params_preview: "to=a@b" })).toBe("to=a@b");
    expect(paramsText({ params_preview: { to: "a" } })).toBe('{\n  "to": "a"\n}');
    expect(paramsText({})).toBe("");
  });

  it.each([
    [0, "Showing 0 entries"],
    [1, "Showing 1 entry"],
    [2, "Showing 2 entries"],
  ])("%d rows: %s", (n, want) => {
    expect(showingText(n)).toBe(want);
  });
});
