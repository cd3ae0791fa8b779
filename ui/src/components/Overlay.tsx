// Backdrop for dialogs and drawers: a press on the backdrop itself closes the
// overlay, presses inside the panel do not.

import type { ComponentChildren } from "preact";

export function Backdrop(props: {
  onClose: () => void;
  kind: "dialog" | "drawer";
  children: ComponentChildren;
  label: string;
}) {
  return (
    <div
      class={`backdrop backdrop-${props.kind}`}
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) props.onClose();
      }}
    >
      <div
        class={props.kind === "dialog" ? "dialog" : "drawer"}
        role="dialog"
        aria-modal="true"
        aria-label={props.label}
      >
        {props.children}
      </div>
    </div>
  );
}
