// The screens that the first screen never needs: the account screens, the
// approval-method and activity drawers and the switch-user dialog. They are
// built into a classic script of their own, assets/views.js (vite.views.config.ts),
// which the app loads the first time one of them opens; the modules they share
// with the main bundle come from the main bundle (app/shared.ts).
import { SwitchUserDialog } from "../screens/SwitchUser";
import { CustomizeDrawer } from "./approvals/CustomizeDrawer";
import ConnectView from "./connect/View";
import DevicesView from "./devices/View";
import ActivityDrawer from "./history/ActivityDrawer";
import PoliciesView from "./policies/View";
import ProfileView from "./profile/View";

export const onDemandViews = {
  activity: ActivityDrawer,
  customize: CustomizeDrawer,
  connect: ConnectView,
  devices: DevicesView,
  policies: PoliciesView,
  profile: ProfileView,
  switchUser: SwitchUserDialog,
};
export type OnDemandViews = typeof onDemandViews;
export type OnDemandGlobal = { kestrovanViews?: OnDemandViews };

(globalThis as OnDemandGlobal).kestrovanViews = onDemandViews;
