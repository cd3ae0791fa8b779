// Approve and Deny ignore activation for a moment after a decision surface
// shows a request or the request's content changes, so a click or key press
// aimed at what was on screen before cannot land on what replaced it.

import { useLayoutEffect, useState } from "preact/hooks";

export const ARM_DELAY_MS = 750;

/**
 * False for `ARM_DELAY_MS` after `content` (the request drawn) first shows or
 * changes, then true. One time-out per change; nothing ticks meanwhile.
 */
export function useArmed(content: unknown): boolean {
  const key = content === null || content === undefined ? "" : JSON.stringify(content);
  const [armedFor, setArmedFor] = useState<string | null>(null);
  // A layout effect starts the wait as the content is drawn, not a frame later.
  useLayoutEffect(() => {
    if (key === "") return;
    const t = setTimeout(() => setArmedFor(key), ARM_DELAY_MS);
    return () => clearTimeout(t);
  }, [key]);
  return key !== "" && armedFor === key;
}
