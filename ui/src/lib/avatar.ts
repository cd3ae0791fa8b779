// Avatar initials and the Gravatar picture address. The picture is looked up
// by the SHA-256 of the normalised e-mail; the service answers 404 for unknown
// addresses (d=404), so the initials stay in that case.

/** Image host of the avatar service; a build setting. */
export const GRAVATAR_HOST: string =
  (import.meta.env?.VITE_KESTROVAN_GRAVATAR_HOST as string | undefined) || "https://www.gravatar.com";

export function initials(displayName: string | null | undefined, identityId: string | null | undefined): string {
  const name = String(displayName ?? "").trim();
  if (name !== "") {
    const words = name.split(/\s+/);
    const picked =
      words.length >= 2 ? Array.from(words[0])[0] + Array.from(words[1])[0] : Array.from(name).slice(0, 2).join("");
    return picked.toUpperCase();
  }
  const id = String(identityId ?? "");
  return id !== "" ? Array.from(id).slice(0, 2).join("").toUpperCase() : "?";
}

const EMAIL = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

/** The e-mail as digested, or null when no picture should be fetched. */
export function normalisedEmail(email: string | null | undefined): string | null {
  const e = String(email ?? "")
    .trim()
    .toLowerCase();
  return EMAIL.test(e) ? e : null;
}

export async function sha256Hex(text: string): Promise<string> {
  const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(text));
  return Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, "0")).join("");
}

/** The picture address for an e-mail at a display size, or null without a usable e-mail. */
export async function gravatarUrl(
  email: string | null | undefined,
  size: number,
  host = GRAVATAR_HOST,
): Promise<string | null> {
  const e = normalisedEmail(email);
  if (e === null) return null;
  const n = Math.min(2048, Math.max(1, Math.round(size * 2)));
  return `${host}/avatar/${await sha256Hex(e)}?s=${n}&d=404&r=g`;
}
