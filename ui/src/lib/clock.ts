// The broker's clock as this computer sees it: the offset the native pending
// watcher measured between the broker's answer and the local clock. Expiry is
// judged on it, so a computer whose clock runs ahead does not see requests
// expire early.

let offset = 0;
const listeners = new Set<() => void>();

/** Milliseconds the broker's clock is ahead of this computer's. */
export function setServerOffset(ms: number) {
  const next = Number.isFinite(ms) ? ms : 0;
  if (next === offset) return;
  offset = next;
  for (const fn of listeners) fn();
}

/** Calls `fn` whenever the offset changes. */
export function onServerOffset(fn: () => void) {
  listeners.add(fn);
}

/** The broker's current time in milliseconds since the epoch. */
export function brokerNow(): number {
  return Date.now() + offset;
}
