// Preferences of this computer, kept across accounts: how approvals are
// confirmed, the quiet window after an approval, and the rail's size. How
// approvals are confirmed is the core's to keep; local storage holds a copy
// to draw with until the core answers.

import { batch, signal } from "@preact/signals";
import type { Invoke } from "../ipc";
import { errText } from "../lib/request";
import type { ApprovalSettings } from "../records";
import {
  KEYS,
  RAIL_DEFAULT,
  readMethod,
  readQuiet,
  readRail,
  storeRail,
  type ApprovalMethod,
  type Store as Prefs,
  type SystemAuthentication,
} from "../lib/prefs";

export function createPreferences(prefs: Prefs, invoke?: Invoke) {
  const rail = readRail(prefs);
  const approvalMethod = signal<ApprovalMethod>(readMethod(prefs));
  const systemAuthentication = signal<SystemAuthentication>("never");
  /** Why the core's settings file was not used, or why a change failed. */
  const settingsProblem = signal<string | null>(null);
  const quietAfterApprove = signal(readQuiet(prefs));
  const railCollapsed = signal(rail.collapsed);
  const railWidth = signal(rail.width);
  const resizing = signal(false);

  function take(s: ApprovalSettings | null) {
    if (typeof s !== "object" || s === null) return;
    batch(() => {
      approvalMethod.value = s.approvalMethod;
      systemAuthentication.value = s.systemAuthentication;
      settingsProblem.value = s.problem === "" ? null : s.problem;
    });
    prefs.set(KEYS.approvalMethod, s.approvalMethod);
  }

  /**
   * Reads the core's settings. The first time, a method chosen in an older
   * build (kept only in local storage) moves into them, unless the core's
   * file holds settings or could not be used.
   */
  async function loadApprovalSettings() {
    if (!invoke) return;
    try {
      let s = await invoke("approval_settings_get");
      if (typeof s !== "object" || s === null) return;
      const local = prefs.get(KEYS.approvalMethod);
      if (prefs.get(KEYS.approvalMethodMoved) !== "1" && !s.stored && s.problem === "") {
        if (local === "simple" || local === "biometric") {
          s = await invoke("approval_settings_set", { approvalMethod: local });
        }
      }
      prefs.set(KEYS.approvalMethodMoved, "1");
      take(s);
    } catch (e) {
      settingsProblem.value = errText(e);
    }
  }

  async function changeSettings(args: {
    approvalMethod?: ApprovalMethod;
    systemAuthentication?: SystemAuthentication;
  }) {
    if (!invoke) {
      if (args.approvalMethod) {
        approvalMethod.value = args.approvalMethod;
        prefs.set(KEYS.approvalMethod, args.approvalMethod);
      }
      return;
    }
    try {
      take(await invoke("approval_settings_set", args));
    } catch (e) {
      settingsProblem.value = errText(e);
    }
  }
  function setMethod(m: ApprovalMethod) {
    return changeSettings({ approvalMethod: m });
  }
  function setSystemAuthentication(v: SystemAuthentication) {
    return changeSettings({ systemAuthentication: v });
  }
  function setQuiet(on: boolean) {
    quietAfterApprove.value = on;
    prefs.set(KEYS.quietAfterApprove, on ? "1" : "0");
  }

  function toggleRail() {
    if (railCollapsed.value) {
      const w = Math.max(railWidth.value, RAIL_DEFAULT);
      batch(() => {
        railCollapsed.value = false;
        railWidth.value = w;
      });
      storeRail(prefs, false, w);
    } else {
      railCollapsed.value = true;
      prefs.set(KEYS.railCollapsed, "1");
    }
  }
  function endRailDrag() {
    resizing.value = false;
    storeRail(prefs, railCollapsed.value, railWidth.value);
  }

  return {
    approvalMethod,
    systemAuthentication,
    settingsProblem,
    loadApprovalSettings,
    setSystemAuthentication,
    quietAfterApprove,
    railCollapsed,
    railWidth,
    resizing,
    setMethod,
    setQuiet,
    toggleRail,
    endRailDrag,
  };
}

export type Preferences = ReturnType<typeof createPreferences>;
