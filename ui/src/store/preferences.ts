// Preferences of this computer, kept across accounts: how approvals are
// confirmed, the quiet window after an approval, and the rail's size.

import { batch, signal } from "@preact/signals";
import {
  KEYS,
  RAIL_DEFAULT,
  readMethod,
  readQuiet,
  readRail,
  storeRail,
  type ApprovalMethod,
  type Store as Prefs,
} from "../lib/prefs";

export function createPreferences(prefs: Prefs) {
  const rail = readRail(prefs);
  const approvalMethod = signal<ApprovalMethod>(readMethod(prefs));
  const quietAfterApprove = signal(readQuiet(prefs));
  const railCollapsed = signal(rail.collapsed);
  const railWidth = signal(rail.width);
  const resizing = signal(false);

  function setMethod(m: ApprovalMethod) {
    approvalMethod.value = m;
    prefs.set(KEYS.approvalMethod, m);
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
