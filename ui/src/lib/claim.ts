// The MCP client's name for itself (`requested_by`): a claim the client makes,
// not something the broker checked. It is shown as such, cleaned of control
// and direction-changing characters (which could make it read as something
// else) and cut to a length that cannot crowd out the rest of the request.

export const CLAIM_MAX = 64;

// C0 and C1 controls, DEL, the line and paragraph separators, and the
// bidirectional marks, embeddings, overrides and isolates.
const UNSAFE = /[\u0000-\u001f\u007f-\u009f\u061c\u200e\u200f\u2028-\u202e\u2066-\u2069]/g;

/** The cleaned name, or null when nothing usable is left. */
export function claimedName(raw: unknown): string | null {
  if (typeof raw !== "string") return null;
  const name = raw.replace(UNSAFE, "").trim();
  if (name === "") return null;
  const chars = Array.from(name);
  return chars.length <= CLAIM_MAX ? name : chars.slice(0, CLAIM_MAX - 1).join("") + "\u2026";
}

/** "says it is {name}": how the client's claim is shown. */
export function claimText(name: string): string {
  return `says it is ${name}`;
}
