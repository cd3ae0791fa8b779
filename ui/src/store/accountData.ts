// Loads of the account screens: profile, history, devices, policies,
// plug-ins and the connect recipe. Each answer goes to the account that asked.

import { batch, type Signal } from "@preact/signals";
import type { Account } from "./account";
import type { Shell } from "./shell";
import type { ConnectRecipe } from "../records";
import type { ActionOptions, MeResponse, Row } from "./types";

export function createAccountData(shell: Shell) {
  const { account, runAction, deps } = shell;

  async function loadProfile(opts: ActionOptions = {}) {
    const acct = account.value;
    if (!acct.hasUserToken.value) return;
    const r = await runAction<MeResponse>("me", () => deps.invoke("user_me"), opts);
    if (r) {
      batch(() => {
        acct.profile.value = r.value;
        acct.displayNameField.value = r.value?.display_name ?? "";
      });
    }
  }

  /** A list screen's load: an answer without an `items` array empties the list. */
  async function loadItems(
    key: string,
    cmd: "user_activity" | "user_devices" | "user_policies" | "user_plugins",
    list: (a: Account) => Signal<Row[]>,
    opts: ActionOptions = {},
  ) {
    const acct = account.value;
    if (!acct.hasUserToken.value) return;
    const r = await runAction(key, () => deps.invoke(cmd), opts);
    if (r) list(acct).value = Array.isArray(r.value?.items) ? r.value.items : [];
  }

  async function loadRecipe(opts?: ActionOptions): Promise<ConnectRecipe | null> {
    const acct = account.value;
    const r = await runAction("connect-recipe", () => deps.invoke("connect_recipe_cmd"), opts);
    if (r && r.value) acct.recipe.value = r.value;
    return r ? r.value : null;
  }

  return {
    loadProfile,
    loadHistory: (o?: ActionOptions) => loadItems("history", "user_activity", (a) => a.history, o),
    loadDevices: (o?: ActionOptions) => loadItems("devices", "user_devices", (a) => a.devices, o),
    loadPolicies: (o?: ActionOptions) => loadItems("policies", "user_policies", (a) => a.policies, o),
    loadPlugins: (o?: ActionOptions) => loadItems("plugins", "user_plugins", (a) => a.plugins, o),
    loadRecipe,
  };
}

export type AccountData = ReturnType<typeof createAccountData>;
