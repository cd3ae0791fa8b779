// The page's own confirmation: a modal <dialog> with the question, OK and
// Cancel. The engine's own confirmation box blocks the web process and is
// drawn where assistive technologies and the toast's keyboard cannot reach
// it, so the app never opens it. Escape, a press beside the panel and Cancel answer
// false; the focus goes back to the control that asked.
//
// The questions are approvals and removals, so a hurried press must not answer
// them: the focus starts on Cancel (Enter never means yes), OK takes no press
// until a moment after the dialog shows, and a question queued behind another
// shows only a moment after that one is answered, so the second press of a
// double-click cannot land on it.

import { render } from "preact";
import { useArmed } from "../lib/armed";
import { Backdrop } from "./Backdrop";

/** The pause between an answer and the next queued question. */
export const NEXT_QUESTION_DELAY_MS = 400;

export interface ConfirmOptions {
  /** OK removes or resets something: it is drawn as a danger. */
  destructive?: boolean;
}

export type ConfirmFn = (message: string, opts?: ConfirmOptions) => Promise<boolean>;

let ids = 0;

export function ConfirmDialog(props: { message: string; destructive?: boolean; onAnswer: (ok: boolean) => void }) {
  // The first line is the question and names the dialog; the rest describes it.
  const [question, ...rest] = props.message.split("\n");
  const details = rest.join("\n").replace(/^\n+/, "");
  const id = `confirm-${++ids}`;
  const armed = useArmed(props.message);
  return (
    <Backdrop
      kind="dialog"
      role="alertdialog"
      labelledBy={`${id}-q`}
      describedBy={details ? `${id}-d` : undefined}
      onClose={() => props.onAnswer(false)}
    >
      <div class="confirm-dialog">
        <p class="confirm-question" id={`${id}-q`}>
          {question}
        </p>
        {details && (
          <p class="confirm-details" id={`${id}-d`}>
            {details}
          </p>
        )}
        <div class="dialog-foot">
          <button class="btn btn-secondary" autofocus onClick={() => props.onAnswer(false)}>
            Cancel
          </button>
          <button
            class={props.destructive ? "btn btn-danger" : "btn btn-primary"}
            disabled={!armed}
            onClick={() => armed && props.onAnswer(true)}
          >
            OK
          </button>
        </div>
      </div>
    </Backdrop>
  );
}

/**
 * A confirmation function that shows `ConfirmDialog` in `doc`. Questions
 * asked while one is open wait for it, one dialog at a time, and show
 * `NEXT_QUESTION_DELAY_MS` after it is answered.
 */
export function inPageConfirm(doc: Document = document): ConfirmFn {
  let last: Promise<unknown> = Promise.resolve();
  const pause = () => new Promise<void>((resolve) => setTimeout(resolve, NEXT_QUESTION_DELAY_MS));
  const ask = (message: string, opts: ConfirmOptions = {}) =>
    new Promise<boolean>((resolve) => {
      const host = doc.createElement("div");
      doc.body.appendChild(host);
      const opener = doc.activeElement instanceof HTMLElement ? doc.activeElement : null;
      let answered = false;
      const answer = (ok: boolean) => {
        if (answered) return;
        answered = true;
        render(null, host);
        host.remove();
        resolve(ok);
        // An opener disabled while the question was open (a toast that is
        // sending) cannot take the focus back at once: it does once the
        // caller has drawn the answer.
        setTimeout(() => {
          const lost = doc.activeElement === null || doc.activeElement === doc.body;
          if (lost && opener?.isConnected) opener.focus({ preventScroll: true });
        }, 0);
      };
      render(<ConfirmDialog message={message} destructive={opts.destructive} onAnswer={answer} />, host);
    });
  return (message, opts) => {
    const next = last.then(() => ask(message, opts));
    // The pause starts at the answer: a question asked later shows at once.
    last = next.then(pause);
    return next;
  };
}
