import { cleanup } from "@testing-library/preact";
import { afterEach } from "vitest";

// jsdom has the <dialog> element but not its modal behaviour. This stand-in
// does what the pages rely on: showModal() opens it and focuses its autofocus
// control, else its first control; close() closes it and fires "close", and
// Escape fires a cancelable "cancel" at the open modal dialog, closing it
// unless that is prevented.
const modals: HTMLDialogElement[] = [];
if (typeof HTMLDialogElement !== "undefined" && !HTMLDialogElement.prototype.showModal) {
  HTMLDialogElement.prototype.showModal = function (this: HTMLDialogElement) {
    if (this.open) throw new DOMException("already open", "InvalidStateError");
    this.setAttribute("open", "");
    modals.push(this);
    (
      this.querySelector<HTMLElement>("[autofocus]") ??
      this.querySelector<HTMLElement>("button, input, select, textarea, [href]")
    )?.focus();
  };
  HTMLDialogElement.prototype.close = function (this: HTMLDialogElement) {
    if (!this.open) return;
    this.removeAttribute("open");
    modals.splice(modals.indexOf(this), 1);
    this.dispatchEvent(new Event("close"));
  };
  window.addEventListener("keydown", (e) => {
    const top = modals.filter((d) => d.isConnected && d.open).at(-1);
    if (e.key !== "Escape" || !top) return;
    if (top.dispatchEvent(new Event("cancel", { cancelable: true }))) top.close();
  });
}

afterEach(() => {
  cleanup();
  localStorage.clear();
  modals.length = 0;
});
