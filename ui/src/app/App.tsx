// The main window: boot splash, sign-in, or the frame with rail, banner, the
// current view and the overlays.

import { useEffect } from "preact/hooks";
import { BrandMark } from "../components/BrandMark";
import { ErrorBoundary } from "../components/ErrorBoundary";
import { SignIn } from "../screens/SignIn";
import { SwitchUserDialog } from "../screens/SwitchUser";
import { useStore, type View } from "../store";
import ApprovalsView from "../views/approvals/View";
import { CustomizeDrawer } from "../views/approvals/CustomizeDrawer";
import ConnectView from "../views/connect/View";
import DashboardView from "../views/dashboard/View";
import DevicesView from "../views/devices/View";
import ActivityDrawer from "../views/history/ActivityDrawer";
import HistoryView from "../views/history/View";
import PoliciesView from "../views/policies/View";
import ProfileView from "../views/profile/View";
import { Rail } from "./Rail";

/** Views that show account data render only while this computer is enrolled. */
const NEEDS_ENROLLMENT: View[] = ["profile", "connect", "devices", "policies"];

function CurrentView() {
  const s = useStore();
  const v = s.view.value;
  if (NEEDS_ENROLLMENT.includes(v) && !s.enrolled.value) return null;
  switch (v) {
    case "dashboard":
      return <DashboardView />;
    case "approvals":
      return <ApprovalsView />;
    case "history":
      return <HistoryView />;
    case "connect":
      return <ConnectView />;
    case "devices":
      return <DevicesView />;
    case "policies":
      return <PoliciesView />;
    case "profile":
      return <ProfileView />;
  }
}

function Frame() {
  const s = useStore();
  // The overlays are modal <dialog>s: Escape reaches only the open one.
  return (
    <div class="frame">
      <Rail />
      <div class="visually-hidden" role="status" aria-live="polite" data-testid="announcer">
        {s.announcement.value}
      </div>
      <main class="content">
        <div class="content-bg" />
        {/* A tab stop of its own, so the keyboard can scroll a screen that has no control. */}
        <div class="content-scroll" tabIndex={0}>
          <div class="content-column" data-view={s.view.value}>
            <ErrorBoundary
              key={s.view.value}
              onRetry={() => s.reloadView()}
              back={
                s.view.value === "dashboard"
                  ? undefined
                  : { label: "Back to Dashboard", onClick: () => s.setView("dashboard") }
              }
            >
              <CurrentView />
            </ErrorBoundary>
          </div>
        </div>
      </main>
      {s.switchUserOpen.value && <SwitchUserDialog />}
      {s.customizeOpen.value && <CustomizeDrawer />}
      {s.activityDetail.value && (
        <ErrorBoundary key={s.activityDetail.value} back={{ label: "Close", onClick: () => s.closeTopOverlay() }}>
          <ActivityDrawer />
        </ErrorBoundary>
      )}
    </div>
  );
}

export function App() {
  const s = useStore();
  useEffect(() => {
    const stop = s.start();
    void s.bootstrap();
    return stop;
  }, [s]);

  const phase = s.phase.value;
  if (phase === "boot") {
    return (
      <div class="boot">
        <BrandMark size="large" />
      </div>
    );
  }
  if (phase === "enroll") return <SignIn />;
  return <Frame />;
}
