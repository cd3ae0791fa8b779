import { createHash } from "node:crypto";
import { describe, expect, it } from "vitest";
import { gravatarUrl, initials } from "./avatar";

describe("initials", () => {
  it.each([
    ["  night  shift ops ", "id", "NS"],
    ["mallory", "id", "MA"],
    ["é", "id", "É"],
    ["", "ab12cd", "AB"],
    ["   ", "x", "X"],
    [null, null, "?"],
    [null, "", "?"],
  ])("name %j, identity %j gives %j", (name, id, want) => {
    expect(initials(name, id)).toBe(want);
  });
});

describe("gravatarUrl", () => {
  const hex = (s: string) => createHash("sha256").update(s, "utf8").digest("hex");

  it("digests the trimmed, lower-cased e-mail and asks for twice the size", async () => {
    const url = await gravatarUrl("  Ops@Example.COM ", 36, "https://img.test");
    expect(url).toBe(`https://img.test/avatar/${hex("ops@example.com")}?s=72&d=404&r=g`);
  });

  it.each([
    [0.2, "s=1"],
    [1500, "s=2048"],
    [40.3, "s=81"],
  ])("size %j is sent as %j", async (size, want) => {
    expect(await gravatarUrl("a@b.co", size, "h")).toContain(`?${want}&`);
  });

  it.each(["ops@example", "no-at.example.com", "two words@example.com", "", null])(
    "fetches no picture for %j",
    async (email) => {
      expect(await gravatarUrl(email, 40)).toBeNull();
    },
  );
});
