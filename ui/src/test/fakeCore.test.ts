import { describe, expect, it } from "vitest";
import { FakeCore } from "./fakeCore";

describe("fake core", () => {
  it("refuses a name outside the command table with the core's own text", async () => {
    const core = new FakeCore();
    await expect(core.invoke("user_mee")).rejects.toBe("unknown command: user_mee");
    await expect(core.invoke("user_me")).resolves.toBeNull();
  });
});
