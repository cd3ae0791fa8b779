// The device's event stream: GET /v1/app/pending with `Accept: text/event-stream`.
// It tells an enrolled device that its account's pending set changed, never
// what is in it: each event carries an id and the number of waiting requests,
// and the device then fetches the list with the ordinary signed GET.
import type { Broker } from "./broker.js";
import type { Device } from "./model.js";
import type { Exchange } from "./respond.js";

export const DEFAULT_KEEPALIVE_MS = 15_000;
export const DEFAULT_STREAM_RECYCLE_MS = 5 * 60_000;
/** What the device waits before reconnecting after the broker ends a stream. */
const RETRY_MS = 1_000;

/** Whether the exchange asks for the event stream and this broker offers it. */
export function wantsEventStream(broker: Broker, x: Exchange): boolean {
  if (broker.options.eventStream === false) return false;
  return String(x.req.headers.accept ?? "")
    .split(",")
    .some((part) => part.split(";")[0]!.trim().toLowerCase() === "text/event-stream");
}

// Event ids grow across all streams of this process, so a device can tell a
// repeated event from a new one.
let lastEventId = 0;

export function openPendingStream(broker: Broker, x: Exchange, device: Device, token: string): void {
  const { res } = x;
  const identity = device.identity_id;
  res.writeHead(200, {
    "content-type": "text/event-stream; charset=utf-8",
    "cache-control": "no-store",
    connection: "keep-alive",
    // Asks proxies that honour it not to buffer the stream.
    "x-accel-buffering": "no",
  });
  res.flushHeaders();
  const send = () => {
    if (!res.writableEnded)
      res.write(`id: ${++lastEventId}\nevent: pending\ndata: {"count":${broker.pendingCount(identity)}}\n\n`);
  };
  // Primed at once: the first event tells the device the stream is live and
  // what the count is, so it never waits for the first change.
  res.write(`retry: ${RETRY_MS}\n`);
  send();
  const unsubscribe = broker.onPendingChange(identity, send);
  const end = () => {
    unsubscribe();
    clearInterval(keepalive);
    clearTimeout(recycle);
    if (!res.writableEnded) res.end();
  };
  const keepalive = setInterval(() => {
    // A device revoked or expired while listening loses its stream; on
    // reconnecting it hears why from the ordinary refusal.
    try {
      broker.deviceForToken(token);
    } catch {
      return end();
    }
    res.write(": keepalive\n\n");
  }, broker.options.keepaliveMs ?? DEFAULT_KEEPALIVE_MS);
  // Ended now and then, so that no connection lives forever behind a proxy
  // and a device whose stream silently died learns it within this time.
  const recycle = setTimeout(end, broker.options.streamRecycleMs ?? DEFAULT_STREAM_RECYCLE_MS);
  res.on("close", end);
}
