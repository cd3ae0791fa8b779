import { fireEvent, screen, waitFor } from "@testing-library/preact";
import { afterEach, describe, expect, it, vi } from "vitest";
import { inPageConfirm } from "./ConfirmDialog";

function opener() {
  const b = document.createElement("button");
  b.textContent = "Opener";
  document.body.appendChild(b);
  b.focus();
  return b;
}

/** Waits until OK takes presses (it ignores them a moment after the dialog shows). */
const armed = () =>
  waitFor(() => expect((screen.getByRole("button", { name: "OK" }) as HTMLButtonElement).disabled).toBe(false), {
    timeout: 3000,
  });

describe("in-page confirmation", () => {
  afterEach(() => {
    vi.useRealTimers();
    // A question a failed test left open must not stay for the next one.
    document.body.replaceChildren();
  });

  it.each<[string, boolean, (d: HTMLElement) => void]>([
    ["OK", true, () => fireEvent.click(screen.getByRole("button", { name: "OK" }))],
    ["Cancel", false, () => fireEvent.click(screen.getByRole("button", { name: "Cancel" }))],
    ["Escape", false, () => fireEvent.keyDown(document.activeElement!, { key: "Escape" })],
    ["a press beside the panel", false, (d) => fireEvent.mouseDown(d)],
  ])("%s answers %s, closes the dialog and gives the focus back", async (_, want, act) => {
    const from = opener();
    const answer = inPageConfirm()("Approve this Kestrovan action?\n\nmail · files · write\nSend it");
    const dialog = await screen.findByRole("alertdialog", { name: "Approve this Kestrovan action?" });
    expect((dialog as HTMLDialogElement).open).toBe(true);
    expect(document.getElementById(dialog.getAttribute("aria-describedby")!)!.textContent).toBe(
      "mail · files · write\nSend it",
    );
    await armed();
    act(dialog);
    expect(await answer).toBe(want);
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(document.activeElement).toBe(from);
    from.remove();
  });

  it.each([{}, { destructive: true }])(
    "with %j OK takes no press for 750 ms and never starts focused",
    async (opts) => {
      vi.useFakeTimers();
      let answered: boolean | undefined;
      void inPageConfirm()("Revoke device d1?", opts).then((ok) => (answered = ok));
      await vi.advanceTimersByTimeAsync(0);
      expect(screen.getByRole("alertdialog", { name: "Revoke device d1?" }).hasAttribute("aria-describedby")).toBe(
        false,
      );
      const ok = () => screen.getByRole("button", { name: "OK" }) as HTMLButtonElement;
      const press = () => {
        fireEvent.click(ok());
        fireEvent.keyDown(document.activeElement!, { key: "Enter" });
      };
      expect(document.activeElement?.textContent).toBe("Cancel");
      press();
      await vi.advanceTimersByTimeAsync(749);
      press();
      await vi.advanceTimersByTimeAsync(0);
      expect([ok().disabled, answered]).toEqual([true, undefined]);
      await vi.advanceTimersByTimeAsync(1);
      // Arming does not move the focus: Enter still lands on Cancel.
      expect([ok().disabled, document.activeElement?.textContent]).toEqual([false, "Cancel"]);
      fireEvent.click(ok());
      await vi.advanceTimersByTimeAsync(0);
      expect(answered).toBe(true);
    },
  );

  it("a double-click answers one of two queued questions", async () => {
    vi.useFakeTimers();
    const confirm = inPageConfirm();
    const answers: Record<string, boolean> = {};
    for (const q of ["First?", "Second?"]) void confirm(q).then((ok) => (answers[q] = ok));
    await vi.advanceTimersByTimeAsync(750);
    const clickOk = () => {
      const ok = screen.queryByRole("button", { name: "OK" });
      if (ok) fireEvent.click(ok);
    };
    clickOk();
    // The second press of a double-click, then a hurried third.
    for (const gap of [120, 250]) {
      await vi.advanceTimersByTimeAsync(gap);
      clickOk();
    }
    await vi.advanceTimersByTimeAsync(0);
    expect(answers).toEqual({ "First?": true });
    expect(screen.queryByRole("alertdialog")).toBeNull();
    await vi.advanceTimersByTimeAsync(30);
    screen.getByRole("alertdialog", { name: "Second?" });
    await vi.advanceTimersByTimeAsync(749);
    clickOk();
    await vi.advanceTimersByTimeAsync(0);
    expect(answers).toEqual({ "First?": true });
    await vi.advanceTimersByTimeAsync(1);
    clickOk();
    await vi.advanceTimersByTimeAsync(0);
    expect(answers).toEqual({ "First?": true, "Second?": true });
  });

  it("asks a second question only after the first is answered", async () => {
    const confirm = inPageConfirm();
    const first = confirm("First?");
    const second = confirm("Second?");
    await screen.findByRole("alertdialog", { name: "First?" });
    expect(screen.getAllByRole("alertdialog")).toHaveLength(1);
    await armed();
    fireEvent.click(screen.getByRole("button", { name: "OK" }));
    expect(await first).toBe(true);
    await waitFor(() => screen.getByRole("alertdialog", { name: "Second?" }));
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(await second).toBe(false);
  });
});

describe("the app's scripts", () => {
  it("never open the engine's blocking dialogs", () => {
    const sources = import.meta.glob(["../**/*.{ts,tsx}", "!../**/*.test.{ts,tsx}", "!../test/**"], {
      query: "?raw",
      import: "default",
      eager: true,
    }) as Record<string, string>;
    expect(Object.keys(sources).length).toBeGreaterThan(20);
    const blocking = /\b(?:window|globalThis|self)\.(?:alert|confirm|prompt)\b|(?<![.\w])(?:alert|prompt)\s*\(/;
    expect(
      Object.entries(sources)
        .filter(([, text]) => blocking.test(text))
        .map(([file]) => file),
    ).toEqual([]);
  });
});
