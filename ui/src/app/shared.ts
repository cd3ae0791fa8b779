// The main bundle's modules that the on-demand screens (views/onDemand.ts) use,
// published for assets/views.js so both share one Preact, one store and one set
// of signals. vite.views.config.ts names each external module by the key below
// (its path under src/ or its package name, with _ for / and -) and fails the
// build when one is missing here.
import * as preact from "preact";
import * as preact_hooks from "preact/hooks";
import * as preact_jsx_runtime from "preact/jsx-runtime";
import * as components_Avatar from "../components/Avatar";
import * as components_Overlay from "../components/Overlay";
import * as components_RadioGroup from "../components/RadioGroup";
import * as components_ViewHeader from "../components/ViewHeader";
import * as lib_helpers from "../lib/helpers";
// Only the words of this system: the module also holds other systems' words.
import { WORDS } from "../lib/platformWords";
import * as lib_prefs from "../lib/prefs";
import * as lib_script from "../lib/script";
import * as lib_verdict from "../lib/verdict";
import * as store from "../store";
import * as views_approvals_desktopSwitches from "../views/approvals/desktopSwitches";
import * as views_dashboard_figures from "../views/dashboard/figures";
import * as views_history_View from "../views/history/View";
import * as views_history_visible from "../views/history/visible";

export const SHARED_GLOBAL = "kestrovanShared";

export function publishSharedModules() {
  (globalThis as Record<string, unknown>)[SHARED_GLOBAL] = {
    preact,
    preact_hooks,
    preact_jsx_runtime,
    components_Avatar,
    components_Overlay,
    components_RadioGroup,
    components_ViewHeader,
    lib_helpers,
    lib_platformWords: { WORDS },
    lib_prefs,
    lib_script,
    lib_verdict,
    store,
    views_approvals_desktopSwitches,
    views_dashboard_figures,
    views_history_View,
    views_history_visible,
  };
}
