import { describe, expect, it } from "vitest";
import { CLAIM_MAX, claimText, claimedName } from "./claim";

describe("the client's claimed name", () => {
  const long = "a".repeat(CLAIM_MAX - 1) + "\u{1F511}\u{1F511}";
  it.each([
    ["curl", "curl"],
    ["  notes-agent 2.1.0 ", "notes-agent 2.1.0"],
    // A right-to-left override would show "gpj.exe" as "exe.jpg".
    ["safe\u202Egpj.exe", "safegpj.exe"],
    ["a\u2066b\u2069c\u200Fd\u061C", "abcd"],
    ["line\nbreak\ttab\u0007\u007f\u0085\u2028", "linebreaktab"],
    ["\u200E\u202A  ", null],
    ["", null],
    [7, null],
    [null, null],
    // Cut by characters, never inside a surrogate pair.
    ["a".repeat(CLAIM_MAX), "a".repeat(CLAIM_MAX)],
    [long, "a".repeat(CLAIM_MAX - 1) + "\u2026"],
  ])("%j shows as %j", (raw, want) => {
    expect(claimedName(raw)).toBe(want);
  });

  it("is shown as a claim", () => {
    expect(claimText("curl")).toBe("says it is curl");
  });
});
