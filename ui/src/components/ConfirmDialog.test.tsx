import { fireEvent, screen, waitFor } from "@testing-library/preact";
import { describe, expect, it } from "vitest";
import { inPageConfirm } from "./ConfirmDialog";

function opener() {
  const b = document.createElement("button");
  b.textContent = "Opener";
  document.body.appendChild(b);
  b.focus();
  return b;
}

const focusedName = (_shown: HTMLElement) => document.activeElement?.textContent;

describe("in-page confirmation", () => {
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
    act(dialog);
    expect(await answer).toBe(want);
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(document.activeElement).toBe(from);
    from.remove();
  });

  it.each([
    [{}, "OK"],
    [{ destructive: true }, "Cancel"],
  ])("with %j the focus starts on %s", async (opts, first) => {
    const answer = inPageConfirm()("Revoke device d1?", opts);
    expect(focusedName(await screen.findByRole("alertdialog"))).toBe(first);
    expect(screen.getByRole("alertdialog", { name: "Revoke device d1?" }).hasAttribute("aria-describedby")).toBe(false);
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(await answer).toBe(false);
  });

  it("asks a second question only after the first is answered", async () => {
    const confirm = inPageConfirm();
    const first = confirm("First?");
    const second = confirm("Second?");
    await screen.findByRole("alertdialog", { name: "First?" });
    expect(screen.getAllByRole("alertdialog")).toHaveLength(1);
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
