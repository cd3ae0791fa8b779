// Local preferences and saved users, kept in the web view's local storage.
// Storage can be missing or throw (private mode, quota); every access is
// guarded and a failing storage reads as empty, silently.

export const KEYS = {
  origin: "kv.desktop.origin",
  railWidth: "kv.desktop.railWidth",
  railCollapsed: "kv.desktop.railCollapsed",
  quietAfterApprove: "kv.desktop.quietAfterApprove",
  approvalMethod: "kv.desktop.approvalMethod",
  /** Set once the page's method was handed to the core's own settings. */
  approvalMethodMoved: "kv.desktop.approvalMethodMoved",
  labMode: "kv.desktop.labMode",
  users: "kv.desktop.users",
  activeIdentity: "kv.desktop.activeIdentity",
} as const;

export const DEFAULT_ORIGIN = "http://127.0.0.1:9090";
export const RAIL_MIN = 72;
export const RAIL_MAX = 320;
export const RAIL_DEFAULT = 232;
export const RAIL_COLLAPSE_AT = 88;

export interface Store {
  get(key: string): string | null;
  set(key: string, value: string): void;
  remove(key: string): void;
}

export function guardedStorage(getStorage: () => Storage | null | undefined): Store {
  return {
    get(key) {
      try {
        return getStorage()?.getItem(key) ?? null;
      } catch {
        return null;
      }
    },
    set(key, value) {
      try {
        getStorage()?.setItem(key, value);
      } catch {
        /* a failing storage is treated as empty */
      }
    },
    remove(key) {
      try {
        getStorage()?.removeItem(key);
      } catch {
        /* ignored */
      }
    },
  };
}

export const browserStorage: Store = guardedStorage(() => (typeof window !== "undefined" ? window.localStorage : null));

export function clampRail(width: number): number {
  return Math.min(RAIL_MAX, Math.max(RAIL_MIN, width));
}

export function readRail(s: Store): { collapsed: boolean; width: number } {
  const raw = s.get(KEYS.railWidth);
  const n = raw === null || raw.trim() === "" ? NaN : Number(raw);
  return {
    collapsed: s.get(KEYS.railCollapsed) === "1",
    width: Number.isFinite(n) ? clampRail(n) : RAIL_DEFAULT,
  };
}

export function storeRail(s: Store, collapsed: boolean, width: number) {
  s.set(KEYS.railCollapsed, collapsed ? "1" : "0");
  s.set(KEYS.railWidth, String(width));
}

/** Width and collapsed state while the rail edge is dragged. */
export function dragRail(startWidth: number, travel: number): { width: number; collapsed: boolean } {
  const width = clampRail(startWidth + travel);
  return { width, collapsed: width <= RAIL_COLLAPSE_AT };
}

export type ApprovalMethod = "simple" | "confirm" | "biometric";
/** When system authentication is asked whatever the method. */
export type SystemAuthentication = "never" | "not_read_only" | "every_approval";

export function readMethod(s: Store): ApprovalMethod {
  const v = s.get(KEYS.approvalMethod);
  return v === "simple" || v === "biometric" || v === "confirm" ? v : "confirm";
}

export function readQuiet(s: Store): boolean {
  return s.get(KEYS.quietAfterApprove) === "1";
}

export function readOrigin(s: Store): string {
  const v = s.get(KEYS.origin);
  return v !== null && v.trim() !== "" ? v : DEFAULT_ORIGIN;
}

export function readLabMode(s: Store, search: string): boolean {
  return s.get(KEYS.labMode) === "1" || new URLSearchParams(search).get("lab") === "1";
}

export interface SavedUser {
  identity_id: string;
  display_name: string;
  email: string;
  origin: string;
  updated_at: string;
}

function str(v: unknown): string {
  return typeof v === "string" ? v : "";
}

/** The saved users, dropping anything that is not a record with an identity. */
export function readUsers(s: Store): SavedUser[] {
  let parsed: unknown;
  try {
    parsed = JSON.parse(s.get(KEYS.users) ?? "[]");
  } catch {
    return [];
  }
  if (!Array.isArray(parsed)) return [];
  return parsed
    .filter(
      (u): u is Record<string, unknown> =>
        !!u && typeof u === "object" && !Array.isArray(u) && typeof u.identity_id === "string" && u.identity_id !== "",
    )
    .map((u) => ({
      identity_id: u.identity_id as string,
      display_name: str(u.display_name),
      email: str(u.email),
      origin: str(u.origin),
      updated_at: str(u.updated_at),
    }));
}

/** Puts the record first, replacing any older record of the same identity. */
export function saveUser(s: Store, user: SavedUser): SavedUser[] {
  const list = [user, ...readUsers(s).filter((u) => u.identity_id !== user.identity_id)];
  s.set(KEYS.users, JSON.stringify(list));
  s.set(KEYS.activeIdentity, user.identity_id);
  return list;
}

export function removeUser(s: Store, identityId: string): SavedUser[] {
  const list = readUsers(s).filter((u) => u.identity_id !== identityId);
  s.set(KEYS.users, JSON.stringify(list));
  if (s.get(KEYS.activeIdentity) === identityId) s.remove(KEYS.activeIdentity);
  return list;
}
