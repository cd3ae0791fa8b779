import { describe, expect, it } from "vitest";
import { patternText, policyDetail, policyTitle, sinceText } from "./rows";

describe("policy rows", () => {
  it.each([
    [
      { id: "p1", pattern: { plugin: "mail", action: "send" }, profile_id: "default", created_at: 1765843200 },
      "mail · send",
      "mail · send",
      "mail · send · profile default · since 2025-12-16",
    ],
    [
      { id: "p2", label: "Mail sends", pattern: { plugin: "mail" }, created_at: 0, enabled: false },
      "Mail sends",
      "Mail sends",
      "Mail sends · since n/a · disabled",
    ],
    [{ id: "p3", pattern: { plugin: "mail" }, enabled: true }, "p3", "p3", "p3 · since n/a"],
    [
      { id: "p4", label: "Read all", pattern: { plugin: "fs", action: "read" } },
      "fs · read",
      "Read all",
      "fs · read · since n/a",
    ],
    [{ id: "p5", pattern: "nonsense" }, "p5", "p5", "p5 · since n/a"],
  ])("%j", (policy, pattern, title, detail) => {
    expect(patternText(policy)).toBe(pattern);
    expect(policyTitle(policy)).toBe(title);
    expect(policyDetail(policy)).toBe(detail);
  });

  it.each([
    [1765843200, "2025-12-16"],
    [1765843199.5, "2025-12-15"],
    [0, "n/a"],
    [undefined, "n/a"],
    [Number.NaN, "n/a"],
    [Number.POSITIVE_INFINITY, "n/a"],
    ["1765843200", "n/a"],
    [1e20, "n/a"],
  ])("created_at %j is %s", (createdAt, want) => {
    expect(sinceText(createdAt)).toBe(want);
  });
});
