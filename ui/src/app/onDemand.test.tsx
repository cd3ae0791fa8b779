import { fireEvent, screen, waitFor, within } from "@testing-library/preact";
import { describe, expect, it, vi } from "vitest";
import { FakeCore } from "../test/fakeCore";
import { mountApp } from "../test/mountApp";
import { onDemandChunk } from "./App";

// The real import transforms every on-demand screen on first use: seconds on
// a loaded machine, far beyond the default limits.
const IMPORT_MS = 20_000;

describe("the screens loaded on demand", () => {
  it(
    "say they are loading, show a failed load with a retry that imports the chunk again, then come up",
    async () => {
      vi.spyOn(console, "error").mockImplementation(() => undefined);
      const real = onDemandChunk.load;
      // Each import waits for the test to let it fail or load.
      const attempts: { fail: () => void; load: () => void }[] = [];
      vi.spyOn(onDemandChunk, "load").mockImplementation(
        () =>
          new Promise((resolve, reject) => {
            attempts.push({
              fail: () => reject(new TypeError("Importing a module script failed.")),
              load: () => void real().then(resolve),
            });
          }),
      );
      const s = mountApp(new FakeCore().on("user_policies", () => ({ items: [] })));

      // A dialog's failure shows in a dialog, which closes like the dialog would.
      fireEvent.click(await screen.findByRole("button", { name: "Switch users" }));
      expect(attempts).toHaveLength(1);
      attempts[0]!.fail();
      const dialog = await screen.findByRole("dialog", { name: "Switch user" });
      expect(within(dialog).getByRole("alert").textContent).toContain("the screens did not load");
      fireEvent.click(within(dialog).getByRole("button", { name: "Close" }));
      await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
      expect(s.switchUserOpen.value).toBe(false);

      // A view says it is loading, and its "Try again" imports anew.
      fireEvent.click(screen.getByRole("button", { name: "Policies" }));
      expect(await screen.findByText("Loading…")).toBeTruthy();
      expect(attempts).toHaveLength(2);
      attempts[1]!.fail();
      expect((await screen.findByRole("alert")).textContent).toContain("the screens did not load");
      fireEvent.click(screen.getByRole("button", { name: "Try again" }));
      await waitFor(() => expect(attempts).toHaveLength(3));
      attempts[2]!.load();
      await screen.findByText(/No learned policies yet/, undefined, { timeout: IMPORT_MS });

      // Once loaded, the others open without another import.
      fireEvent.click(screen.getByRole("button", { name: "Switch users" }));
      await screen.findByRole("dialog", { name: "Switch user" });
      expect(screen.queryByRole("alert")).toBeNull();
      expect(attempts).toHaveLength(3);
    },
    2 * IMPORT_MS,
  );
});
