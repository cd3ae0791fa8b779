import { fireEvent, render, screen } from "@testing-library/preact";
import { useState } from "preact/hooks";
import { describe, expect, it } from "vitest";
import { Backdrop } from "./Backdrop";

function Harness() {
  const [open, setOpen] = useState(false);
  return (
    <>
      <button onClick={() => setOpen(true)}>Open</button>
      <button>Elsewhere</button>
      {open && (
        <Backdrop kind="dialog" label="Switch user" onClose={() => setOpen(false)}>
          <button onClick={() => setOpen(false)}>Close</button>
          <p>Inside</p>
        </Backdrop>
      )}
    </>
  );
}

function openFrom(opener: HTMLElement) {
  opener.focus();
  fireEvent.click(opener);
  return screen.getByRole("dialog", { name: "Switch user" }) as HTMLDialogElement;
}

describe("modal dialog", () => {
  it("opens modal with the focus inside and gives it back to its opener on Escape and on Close", () => {
    render(<Harness />);
    const opener = screen.getByRole("button", { name: "Open" });
    let dialog = openFrom(opener);
    expect(dialog.tagName).toBe("DIALOG");
    expect(dialog.open).toBe(true);
    expect(dialog.contains(document.activeElement)).toBe(true);

    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(opener);

    dialog = openFrom(opener);
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(opener);
  });

  it("closes on a press on the backdrop, not on one inside the panel", () => {
    render(<Harness />);
    const dialog = openFrom(screen.getByRole("button", { name: "Open" }));
    fireEvent.mouseDown(screen.getByText("Inside"));
    expect(dialog.open).toBe(true);
    fireEvent.mouseDown(dialog);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("follows the engine when it closes the dialog by itself", () => {
    render(<Harness />);
    const dialog = openFrom(screen.getByRole("button", { name: "Open" }));
    dialog.close();
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});
