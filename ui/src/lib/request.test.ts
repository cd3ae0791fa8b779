import { describe, expect, it } from "vitest";
import {
  contextLine,
  countdownChangesIn,
  formatWhen,
  isExpired,
  outcomeTone,
  previewCut,
  previewText,
  prettyParams,
  requestContext,
  riskLabel,
  shortId,
  summaryLine,
  toolLine,
} from "./request";

const it_ = (payload: unknown) => ({ payload });

describe("toolLine", () => {
  it.each([
    [{ plugin: "files", tool: "fs", action: "write" }, "files · write"],
    [{ tool: "fs", action: "write" }, "fs · write"],
    [{ plugin: null, tool: "fs" }, "fs · action"],
    [{}, "tool · action"],
    [{ plugin: "", action: "send" }, " · send"],
    [{ plugin: 7, action: true }, "7 · true"],
    [undefined, "tool · action"],
  ])("%j gives %j", (payload, want) => {
    expect(toolLine(it_(payload))).toBe(want);
  });
});

describe("summaryLine", () => {
  const base = { plugin: "files", action: "write" };
  it.each([
    ["  Write the report  ", "Write the report"],
    ["x".repeat(139), "x".repeat(139)],
    ["x".repeat(140), "files · write"],
    ["two\nlines", "files · write"],
    ["   ", "files · write"],
    ["", "files · write"],
    [42, "files · write"],
    // 139 code points that are 278 UTF-16 units still count as 139 characters
    ["😀".repeat(139), "😀".repeat(139)],
  ])("summary %j gives %j", (summary, want) => {
    expect(summaryLine(it_({ ...base, summary }))).toBe(want);
  });
});

describe("riskLabel", () => {
  it.each([
    [{ risk_label: "read" }, "read"],
    [{ risk_label: "", risk_class: "delete" }, "WRITE"],
    [{ risk_label: null, risk_class: "delete" }, "delete"],
    [{ risk_class: "network" }, "network"],
    [{ risk_label: 3 }, "WRITE"],
    [{}, "WRITE"],
  ])("%j gives %j", (payload, want) => {
    expect(riskLabel(it_(payload))).toBe(want);
  });
});

describe("shortId", () => {
  it.each([
    ["", ""],
    ["a".repeat(14), "a".repeat(14)],
    ["a".repeat(15), "a".repeat(14) + "…"],
    ["req_0123456789abcdef", "req_0123456789…"],
  ])("%j gives %j", (id, want) => {
    expect(shortId(id)).toBe(want);
  });
});

describe("formatWhen", () => {
  it("formats a date in local time as MM-DD hh:mm", () => {
    const d = new Date(2026, 2, 7, 9, 5, 0);
    expect(formatWhen(d.toISOString())).toBe("03-07 09:05");
  });
  it.each([
    [null, "n/a"],
    [undefined, "n/a"],
    ["", "n/a"],
    ["not a date at all, really", "not a date at al"],
    ["later", "later"],
  ])("%j gives %j", (ts, want) => {
    expect(formatWhen(ts as string | null | undefined)).toBe(want);
  });
});

describe("outcomeTone", () => {
  it.each([
    ["approved", "ok"],
    ["AUTO_APPROVED", "ok"],
    ["allowed", "ok"],
    ["OK", "ok"],
    ["allowed_by_policy", "neutral"],
    ["denied", "danger"],
    ["refused", "danger"],
    ["Blocked", "danger"],
    ["timeout", "neutral"],
    ["", "neutral"],
  ])("%j is %j", (outcome, want) => {
    expect(outcomeTone(outcome)).toBe(want);
  });
});

describe("previewText", () => {
  it.each([
    ["x".repeat(280), "x".repeat(280)],
    ["x".repeat(281), "x".repeat(277) + "…"],
    ["   \n ", null],
    [undefined, null],
    [{ a: 1 }, null],
  ])("%#", (raw, want) => {
    expect(previewText(raw)).toBe(want);
  });
});

describe("previewCut", () => {
  it.each([
    ["x".repeat(280), 0],
    ["x".repeat(281), 4],
    // characters, not UTF-16 units: an emoji counts once
    ["😀".repeat(300), 23],
    ["  ", 0],
    [null, 0],
  ])("%#", (raw, want) => {
    expect(previewCut(raw)).toBe(want);
  });
});

describe("prettyParams", () => {
  it.each([
    ['{"to":"team@example.com","cc":[],"n":1}', '{\n  "to": "team@example.com",\n  "cc": [],\n  "n": 1\n}'],
    // numbers, escapes, braces inside strings and repeated keys stay exactly as sent
    [
      '{"id": 12345678901234567890, "q": "a \\"{x}\\", [y]", "id": 1.50}',
      '{\n  "id": 12345678901234567890,\n  "q": "a \\"{x}\\", [y]",\n  "id": 1.50\n}',
    ],
    ['[{"a":{}}, [ ]]', '[\n  {\n    "a": {}\n  },\n  []\n]'],
    ['"just a string"', '"just a string"'],
    ['{"cut": "abc', '{"cut": "abc'],
    ["to=team, body=hello", "to=team, body=hello"],
  ])("%#", (raw, want) => {
    expect(prettyParams(raw)).toBe(want);
  });
});

describe("request context", () => {
  const NOW = Date.parse("2026-12-15T10:00:00.000Z");
  const at = (seconds: number) => new Date(NOW + seconds * 1000).toISOString();
  it.each([
    [{}, null, false],
    [{ requested_by: "   ", expires_at: "not a time" }, null, false],
    [{ requested_by: 7, expires_at: 12345 }, null, false],
    [{ requested_by: " notes-agent 2.1.0 " }, "says it is notes-agent 2.1.0", false],
    [{ expires_at: at(65) }, "expires in 1:05", false],
    [{ expires_at: at(0.2) }, "expires in 0:01", false],
    [{ expires_at: at(120) }, "expires in 2:00", false],
    [{ expires_at: at(120.5) }, "expires in 3 min", false],
    [{ expires_at: at(720) }, "expires in 12 min", false],
    [{ expires_at: at(3600) }, "expires in 60 min", false],
    [{ expires_at: at(0) }, "expired", true],
    [{ requested_by: "curl", expires_at: at(-30) }, "says it is curl · expired", true],
    [{ requested_by: "curl", expires_at: at(59) }, "says it is curl · expires in 0:59", false],
    [{ requested_by: "\u202Ecurl\n" }, "says it is curl", false],
  ])("%j reads %j", (payload, line, expired) => {
    const ctx = requestContext(it_(payload));
    expect(contextLine(ctx, NOW)).toBe(line);
    expect(isExpired(ctx, NOW)).toBe(expired);
  });

  // Milliseconds left -> wait until the text next changes.
  it.each([
    [3_600_000, 60_000], // "60 min" until 59 min left
    [720_000, 60_000],
    [719_999, 59_999],
    [180_001, 1], // "4 min" -> "3 min"
    [180_000, 60_000], // "3 min" until two minutes are left
    [120_001, 1], // "3 min" -> "2:00"
    [120_000, 1_000], // seconds from here on
    [65_300, 300],
    [1_000, 1_000], // "0:01" -> "expired"
    [1, 1],
    [0, null],
    [-5_000, null],
  ])("with %i ms left the countdown next changes in %s ms", (left, wait) => {
    expect(countdownChangesIn(NOW + left, NOW)).toBe(wait);
  });

  it("reads the same until the wait it names is over, and differently then", () => {
    const line = (expiresAt: number, now: number) => contextLine({ requestedBy: null, expiresAt }, now);
    for (let left = 1; left <= 190_000; left += 137) {
      const wait = countdownChangesIn(NOW + left, NOW)!;
      expect(line(NOW + left, NOW + wait - 1)).toBe(line(NOW + left, NOW));
      expect(line(NOW + left, NOW + wait)).not.toBe(line(NOW + left, NOW));
    }
  });
});
