// Who asks for a pending request and how long it waits: "says it is {who}"
// and a live "expires in {n} min" (then "m:ss") countdown on the broker's
// clock, from the payload's `requested_by` and `expires_at`. Requests without
// them show nothing more.

import { contextLine, isExpired, requestContext, type PendingItem } from "../lib/request";
import { brokerNow } from "../lib/clock";
import { useNow } from "../lib/ticker";

/** The request's context and the time now; re-renders whenever its countdown reads differently. */
export function useRequestClock(item: PendingItem | null | undefined) {
  const ctx = requestContext(item);
  const now = useNow(ctx.expiresAt !== null && brokerNow() < ctx.expiresAt ? ctx.expiresAt : null);
  return { ctx, now, expired: isExpired(ctx, now) };
}

/**
 * The context line. A paragraph where it stands on its own (`block`), since
 * WebKitGTK leaves a bare span out of the accessibility tree; `id` lets a
 * control take it as its description, which keeps the ticking countdown out
 * of the control's name.
 */
export function RequestContextLine(props: {
  clock: ReturnType<typeof useRequestClock>;
  class?: string;
  block?: boolean;
  id?: string;
}) {
  const { ctx, now, expired } = props.clock;
  const line = contextLine(ctx, now);
  if (line === null) return null;
  const Tag = props.block ? "p" : "span";
  return (
    <Tag
      id={props.id}
      class={`request-context ${expired ? "request-expired" : ""} ${props.class ?? ""}`}
      data-testid="request-context"
    >
      {line}
    </Tag>
  );
}
