// The screens that the first screen never needs: the account screens, the
// approval-method and activity drawers and the switch-user dialog. The build
// splits them into a chunk of their own, which App imports the first time one
// of them opens; what they share with the start script they import from it.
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
