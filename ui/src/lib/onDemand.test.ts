import { describe, expect, it, vi } from "vitest";
import { onFirstUse } from "./onDemand";

describe("a part loaded on first use", () => {
  it("shares one attempt while it loads, forgets a failed one and keeps what loaded", async () => {
    const failure = new TypeError("Importing a module script failed.");
    const load = vi.fn<() => Promise<string>>().mockRejectedValueOnce(failure).mockResolvedValue("module");
    const use = onFirstUse("QR library", load);

    const failing = use();
    expect(use()).toBe(failing);
    await expect(failing).rejects.toThrow("the QR library did not load");
    await expect(failing).rejects.toMatchObject({ cause: failure });

    const again = use();
    expect(again).not.toBe(failing);
    await expect(again).resolves.toBe("module");
    await expect(use()).resolves.toBe("module");
    expect(load).toHaveBeenCalledTimes(2);
  });
});
