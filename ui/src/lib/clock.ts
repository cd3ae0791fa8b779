// The broker's clock as this computer sees it: the offset the native pending
// watcher measured between the broker's answer and the local clock. Expiry is
// judged on it, so a computer whose clock runs ahead does not see requests
// expire early.

let offset = 0;

/** Milliseconds the broker's clock is ahead of this computer's. */
export function setServerOffset(ms: number) {
  offset = Number.isFinite(ms) ? ms : 0;
}

/** The broker's current time in milliseconds since the epoch. */
export function brokerNow(): number {
  return Date.now() + offset;
}
