// Dialogs and drawers are native <dialog> elements opened with showModal():
// the engine makes the rest of the window inert and raises "cancel" on Escape.
// The element itself covers the window and holds the panel, so a press on the
// element (not on the panel) is a press on the backdrop and closes it. On
// close the focus goes back to the control that was focused when it opened.

import type { ComponentChildren } from "preact";
import { useLayoutEffect, useRef } from "preact/hooks";

const FOCUSABLE = "button, [href], input, select, textarea, [tabindex]:not([tabindex='-1'])";

function focusables(root: HTMLElement): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(FOCUSABLE)).filter(
    (el) => !(el as HTMLButtonElement).disabled && el.getClientRects().length > 0,
  );
}

export function Backdrop(props: {
  onClose: () => void;
  kind: "dialog" | "drawer";
  children: ComponentChildren;
  /** The accessible name, or the id of the element that names it. */
  label?: string;
  labelledBy?: string;
  describedBy?: string;
  role?: "dialog" | "alertdialog";
}) {
  const ref = useRef<HTMLDialogElement>(null);
  const onClose = useRef(props.onClose);
  onClose.current = props.onClose;

  useLayoutEffect(() => {
    const dialog = ref.current!;
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const cancel = (e: Event) => {
      e.preventDefault();
      onClose.current();
    };
    // The engine may close the dialog by itself (a second Escape without a
    // user gesture in between): the state follows.
    const closed = () => onClose.current();
    dialog.addEventListener("cancel", cancel);
    dialog.addEventListener("close", closed);
    if (!dialog.open) dialog.showModal();
    return () => {
      dialog.removeEventListener("cancel", cancel);
      dialog.removeEventListener("close", closed);
      if (dialog.open) dialog.close();
      if (opener && opener !== document.body && opener.isConnected) opener.focus({ preventScroll: true });
    };
  }, []);

  // Tab and Shift+Tab wrap inside the panel, so the focus never leaves for the
  // window's own chrome while the dialog is open.
  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key !== "Tab" || !ref.current) return;
    const all = focusables(ref.current);
    if (all.length === 0) return;
    const first = all[0]!;
    const last = all[all.length - 1]!;
    const at = document.activeElement;
    if (e.shiftKey && (at === first || at === ref.current)) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && at === last) {
      e.preventDefault();
      first.focus();
    }
  };

  return (
    <dialog
      ref={ref}
      class={`backdrop backdrop-${props.kind}`}
      role={props.role}
      aria-label={props.label}
      aria-labelledby={props.labelledBy}
      aria-describedby={props.describedBy}
      onKeyDown={onKeyDown}
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) props.onClose();
      }}
    >
      <div class={props.kind === "dialog" ? "dialog" : "drawer"}>{props.children}</div>
    </dialog>
  );
}
