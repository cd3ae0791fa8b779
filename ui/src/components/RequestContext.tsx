// Who asks for a pending request and how long it waits: "says it is {who}"
// and a live "expires in {n} min" (then "m:ss") countdown on the broker's
// clock, from the payload's `requested_by` and `expires_at`. Requests without
// them show nothing more.

import { contextLine, isExpired, requestContext, type PendingItem, type RequestContext } from "../lib/request";
import { brokerNow } from "../lib/clock";
import { useNow } from "../lib/ticker";

/** The expiry a clock still has to wait for: none once it has passed. */
function pendingExpiry(ctx: RequestContext): number | null {
  return ctx.expiresAt !== null && brokerNow() < ctx.expiresAt ? ctx.expiresAt : null;
}

/** The request's context and the time now; re-renders whenever its countdown reads differently. */
function useRequestClock(item: PendingItem | null | undefined) {
  const ctx = requestContext(item);
  const now = useNow(pendingExpiry(ctx));
  return { ctx, now, expired: isExpired(ctx, now) };
}

/**
 * Whether the request has expired by the broker's clock. Re-renders the
 * caller when it expires and not at the countdown's steps: those redraw only
 * the RequestContextLine, which keeps its own clock, so a step of the
 * countdown costs the page the one line and not a render of all it shows.
 */
export function useExpired(item: PendingItem | null | undefined): boolean {
  const ctx = requestContext(item);
  return isExpired(ctx, useNow(pendingExpiry(ctx), "expiry"));
}

/**
 * The context line. A paragraph where it stands on its own (`block`), since
 * WebKitGTK leaves a bare span out of the accessibility tree; `id` lets a
 * control take it as its description, which keeps the ticking countdown out
 * of the control's name.
 */
export function RequestContextLine(props: { item: PendingItem; class?: string; block?: boolean; id?: string }) {
  const { ctx, now, expired } = useRequestClock(props.item);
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
