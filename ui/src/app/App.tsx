// The main window: boot splash, sign-in, or the frame with rail, banner, the
// current view and the overlays.

import { useEffect, useRef, useState } from "preact/hooks";
import { BrandMark } from "../components/BrandMark";
import { ErrorBoundary } from "../components/ErrorBoundary";
import { Backdrop } from "../components/Backdrop";
import { onFirstUse } from "../lib/onDemand";
import { SignIn } from "../screens/SignIn";
import { useStore, type View } from "../store";
import ApprovalsView from "../views/approvals/View";
import DashboardView from "../views/dashboard/View";
import HistoryView from "../views/history/View";
import type { OnDemandViews } from "../views/onDemand";
import { Rail } from "./Rail";

/** Views that show account data render only while this computer is enrolled. */
const NEEDS_ENROLLMENT: View[] = ["profile", "connect", "devices", "policies"];

/** How the chunk with the screens in views/onDemand.ts is imported (tests replace it). */
export const onDemandChunk = { load: () => import("../views/onDemand").then((m) => m.onDemandViews) };
let onDemand: OnDemandViews | undefined;
const loadOnDemandViews = onFirstUse("screens", () => onDemandChunk.load());

/**
 * One of the on-demand screens. Until its chunk has loaded a view shows a
 * "Loading…" line (visible only when the load takes a moment) and an overlay
 * only a hidden status; a failed load throws to the enclosing error boundary,
 * whose "Try again" mounts this anew and so loads again.
 */
function OnDemandView({ name, overlay = false }: { name: keyof OnDemandViews; overlay?: boolean }) {
  const [views, setViews] = useState(onDemand);
  const [failed, setFailed] = useState<unknown>(null);
  useEffect(() => {
    if (views) return;
    loadOnDemandViews().then((loaded) => setViews((onDemand = loaded)), setFailed);
  }, []);
  if (failed) throw failed;
  if (!views) {
    return (
      <p class={overlay ? "visually-hidden" : "view-loading muted"} role="status">
        Loading…
      </p>
    );
  }
  const View = views[name];
  return <View />;
}

/** A dialog or drawer from the on-demand chunk; its failure shows in a panel of the same kind. */
function OnDemandOverlay(props: { name: keyof OnDemandViews; kind: "dialog" | "drawer"; label: string }) {
  const s = useStore();
  const close = () => s.closeTopOverlay();
  return (
    <ErrorBoundary
      back={{ label: "Close", onClick: close }}
      around={(card) => (
        <Backdrop kind={props.kind} label={props.label} onClose={close}>
          {card}
        </Backdrop>
      )}
    >
      <OnDemandView name={props.name} overlay />
    </ErrorBoundary>
  );
}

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
      return <OnDemandView name="connect" />;
    case "devices":
      return <OnDemandView name="devices" />;
    case "policies":
      return <OnDemandView name="policies" />;
    case "profile":
      return <OnDemandView name="profile" />;
  }
}

/**
 * The polite live region. WebKitGTK tells assistive technology nothing when
 * the text of a node is rewritten in place, so every announcement is a new
 * paragraph (a span would be folded into the region's own text): its
 * insertion reaches the screen reader as a change of the region.
 */
function Announcer() {
  const s = useStore();
  const said = s.announcement.value;
  const shown = useRef({ said, n: 0 });
  if (shown.current.said !== said) shown.current = { said, n: shown.current.n + 1 };
  return (
    <div class="visually-hidden" role="status" aria-live="polite" data-testid="announcer">
      {said && <p key={shown.current.n}>{said.text}</p>}
    </div>
  );
}

function Frame() {
  const s = useStore();
  // The overlays are modal <dialog>s: Escape reaches only the open one.
  return (
    <div class="frame">
      <Rail />
      <Announcer />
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
      {s.switchUserOpen.value && <OnDemandOverlay name="switchUser" kind="dialog" label="Switch user" />}
      {s.customizeOpen.value && <OnDemandOverlay name="customize" kind="drawer" label="Customize approvals" />}
      {s.activityDetail.value && (
        <OnDemandOverlay key={s.activityDetail.value} name="activity" kind="drawer" label="Activity detail" />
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
