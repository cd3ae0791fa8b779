import { describe, expect, it } from "vitest";
import { memoryPrefs } from "../test/fakeCore";
import {
  dragRail,
  guardedStorage,
  KEYS,
  readMethod,
  readOrigin,
  readRail,
  readUsers,
  removeUser,
  saveUser,
} from "./prefs";

describe("rail preferences", () => {
  it.each([
    [{}, { collapsed: false, width: 232 }],
    [{ [KEYS.railWidth]: "" }, { collapsed: false, width: 232 }],
    [{ [KEYS.railWidth]: "wide" }, { collapsed: false, width: 232 }],
    [{ [KEYS.railWidth]: "10" }, { collapsed: false, width: 72 }],
    [{ [KEYS.railWidth]: "999" }, { collapsed: false, width: 320 }],
    [
      { [KEYS.railWidth]: "250.5", [KEYS.railCollapsed]: "1" },
      { collapsed: true, width: 250.5 },
    ],
    [{ [KEYS.railCollapsed]: "true" }, { collapsed: false, width: 232 }],
  ])("%j reads as %j", (stored, want) => {
    expect(readRail(memoryPrefs(stored))).toEqual(want);
  });

  it.each([
    [232, -152, { width: 80, collapsed: true }],
    [232, -144, { width: 88, collapsed: true }],
    [232, -143, { width: 89, collapsed: false }],
    [232, -500, { width: 72, collapsed: true }],
    [232, 500, { width: 320, collapsed: false }],
  ])("dragging from %d by %d gives %j", (start, travel, want) => {
    expect(dragRail(start, travel)).toEqual(want);
  });
});

describe("stored choices", () => {
  it.each([
    [undefined, "confirm"],
    ["simple", "simple"],
    ["biometric", "biometric"],
    ["touchid", "confirm"],
  ])("method %j reads as %j", (stored, want) => {
    expect(readMethod(memoryPrefs(stored ? { [KEYS.approvalMethod]: stored } : {}))).toBe(want);
  });

  it("defaults the origin to the loopback broker and treats blank as absent", () => {
    expect(readOrigin(memoryPrefs())).toBe("http://127.0.0.1:9090");
    expect(readOrigin(memoryPrefs({ [KEYS.origin]: "  " }))).toBe("http://127.0.0.1:9090");
  });

  it("treats a throwing storage as empty and never throws", () => {
    const broken = guardedStorage(() => {
      throw new Error("denied");
    });
    expect(readRail(broken)).toEqual({ collapsed: false, width: 232 });
    expect(readUsers(broken)).toEqual([]);
    expect(() =>
      saveUser(broken, { identity_id: "a", display_name: "", email: "", origin: "", updated_at: "" }),
    ).not.toThrow();
  });
});

describe("saved users", () => {
  const rec = (id: string, extra: object = {}) => ({
    identity_id: id,
    display_name: `N ${id}`,
    email: `${id}@x.test`,
    origin: "http://o",
    updated_at: "t",
    ...extra,
  });

  it.each([
    ["not json", "{", []],
    ["an object", JSON.stringify({ identity_id: "a" }), []],
    ["null", "null", []],
  ])("reads %s as an empty list", (_name, raw, want) => {
    expect(readUsers(memoryPrefs({ [KEYS.users]: raw }))).toEqual(want);
  });

  it("drops entries that are not records with a non-empty text identity", () => {
    const raw = JSON.stringify([rec("a"), 5, null, ["b"], rec(""), { identity_id: 7 }, rec("c", { email: 9 })]);
    const users = readUsers(memoryPrefs({ [KEYS.users]: raw }));
    expect(users.map((u) => u.identity_id)).toEqual(["a", "c"]);
    expect(users[1].email).toBe("");
  });

  it("keeps one record per identity, newest first, and tracks the active identity", () => {
    const p = memoryPrefs();
    saveUser(p, rec("a"));
    saveUser(p, rec("b"));
    saveUser(p, rec("a", { display_name: "Again" }));
    expect(readUsers(p).map((u) => [u.identity_id, u.display_name])).toEqual([
      ["a", "Again"],
      ["b", "N b"],
    ]);
    expect(p.get(KEYS.activeIdentity)).toBe("a");
    removeUser(p, "b");
    expect(p.get(KEYS.activeIdentity)).toBe("a");
    removeUser(p, "a");
    expect(p.get(KEYS.activeIdentity)).toBeNull();
    expect(readUsers(p)).toEqual([]);
  });
});
