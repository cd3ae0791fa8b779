// The desktop switches of the Customize drawer: desktop notifications (a
// preference, on unless turned off, told to the core at start and on each
// change) and start at login (read from the core each time, since the
// autostart entry is the truth and may be removed by hand); beside them, whether
// the windows ignore clicks and keys that other programs make up.

import { signal } from "@preact/signals";
import { invoke as coreInvoke, type Invoke } from "../../ipc";
import { browserStorage, type Store } from "../../lib/prefs";

export const NOTIFICATIONS_KEY = "kv.desktop.notifications";

export function createDesktopSwitches(invoke: Invoke, prefs: Store = browserStorage) {
  const notifications = signal(prefs.get(NOTIFICATIONS_KEY) !== "0");
  const startAtLogin = signal<boolean | null>(null);
  const error = signal<string | null>(null);
  const syntheticInputIgnored = signal(false);

  function tellNotifications() {
    invoke("notifications_set_enabled", { enabled: notifications.value }).catch(() => undefined);
  }
  function setNotifications(on: boolean) {
    notifications.value = on;
    prefs.set(NOTIFICATIONS_KEY, on ? "1" : "0");
    tellNotifications();
  }
  async function loadStartAtLogin() {
    try {
      const r = await invoke("autostart_get");
      startAtLogin.value = !!r?.enabled;
    } catch {
      startAtLogin.value = null;
    }
  }
  async function loadSyntheticInput() {
    try {
      const r = await invoke("synthetic_input_get");
      syntheticInputIgnored.value = r?.ignored === true;
    } catch {
      syntheticInputIgnored.value = false;
    }
  }
  async function setStartAtLogin(on: boolean) {
    try {
      const r = await invoke("autostart_set", { enabled: on });
      startAtLogin.value = !!r?.enabled;
      error.value = null;
    } catch (e) {
      error.value = String((e as Error)?.message ?? e);
      await loadStartAtLogin();
    }
  }
  return {
    notifications,
    startAtLogin,
    error,
    syntheticInputIgnored,
    tellNotifications,
    setNotifications,
    loadStartAtLogin,
    setStartAtLogin,
    loadSyntheticInput,
  };
}

export type DesktopSwitches = ReturnType<typeof createDesktopSwitches>;

/** The page's own switches, over the real core channel. */
export const desktopSwitches = createDesktopSwitches(coreInvoke);
