// The side rail: brand, navigation, account strip and the resize handle.

import {
  ArrowLeftRight,
  History,
  LayoutDashboard,
  ListChecks,
  Menu,
  PanelLeftClose,
  Plug,
  Shield,
  Smartphone,
} from "lucide-preact";
import type { ComponentType } from "preact";
import { useEffect, useRef } from "preact/hooks";
import { Avatar } from "../components/Avatar";
import { BrandMark } from "../components/BrandMark";
import { dragRail, RAIL_MIN } from "../lib/prefs";
import { useStore, type View } from "../store";

export const NAV: { view: View; label: string; icon: ComponentType<{ size?: number }> }[] = [
  { view: "dashboard", label: "Dashboard", icon: LayoutDashboard },
  { view: "approvals", label: "Approvals", icon: Shield },
  { view: "history", label: "History", icon: History },
  { view: "connect", label: "Connect", icon: Plug },
  { view: "devices", label: "Devices", icon: Smartphone },
  { view: "policies", label: "Policies", icon: ListChecks },
];

export function Rail() {
  const s = useStore();
  const collapsed = s.railCollapsed.value;
  const width = collapsed ? RAIL_MIN : s.railWidth.value;
  const count = s.pending.value.length;
  const endDrag = useRef<(() => void) | null>(null);
  // A drag that is still going when the rail goes away ends with it.
  useEffect(() => () => endDrag.current?.(), []);

  /**
   * Follows a drag of the edge on the window from press to release: the
   * handle itself goes away when the rail collapses mid-gesture.
   */
  function onPointerDown(e: PointerEvent) {
    e.preventDefault();
    const start = { x: e.clientX, w: s.railWidth.value };
    s.resizing.value = true;
    document.body.classList.add("no-select");
    const move = (ev: PointerEvent) => {
      const r = dragRail(start.w, ev.clientX - start.x);
      s.railWidth.value = r.width;
      s.railCollapsed.value = r.collapsed;
    };
    const end = () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", end);
      window.removeEventListener("pointercancel", end);
      endDrag.current = null;
      document.body.classList.remove("no-select");
      s.endRailDrag();
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", end);
    window.addEventListener("pointercancel", end);
    endDrag.current = end;
  }

  const toggleLabel = collapsed ? "Expand sidebar" : "Collapse sidebar";
  return (
    <aside
      class={`rail ${collapsed ? "rail-collapsed" : ""} ${s.resizing.value ? "rail-resizing" : ""}`}
      style={{ width: `${width}px` }}
      data-testid="rail"
    >
      <div class="rail-inner">
        <div class="rail-top">
          <BrandMark wordmark={!collapsed} />
          <button
            class="icon-btn rail-toggle"
            title={toggleLabel}
            aria-label={toggleLabel}
            onClick={() => s.toggleRail()}
          >
            {collapsed ? <Menu size={18} /> : <PanelLeftClose size={18} />}
          </button>
        </div>
        <nav class="rail-nav">
          {NAV.map(({ view, label, icon: Icon }) => (
            <button
              key={view}
              class={`nav-btn ${s.view.value === view ? "active" : ""}`}
              title={collapsed ? label : undefined}
              aria-label={view === "approvals" && count > 0 ? `${label}, ${count} pending` : label}
              aria-current={s.view.value === view ? "page" : undefined}
              onClick={() => s.setView(view)}
            >
              <Icon size={18} />
              {!collapsed && <span class="nav-label">{label}</span>}
              {!collapsed && view === "approvals" && count > 0 && <span class="nav-count">{count}</span>}
            </button>
          ))}
        </nav>
        <div class={`rail-account ${s.view.value === "profile" ? "ring" : ""}`}>
          <button
            class="account-btn"
            title="Open Profile"
            aria-label={`Profile of ${s.personName.value}`}
            onClick={() => s.setView("profile")}
          >
            <Avatar
              name={s.personName.value}
              identityId={s.identityId.value}
              email={s.personEmail.value}
              size={collapsed ? 28 : 36}
            />
            {!collapsed && (
              <span class="account-text">
                <span class="account-name">{s.personName.value}</span>
                <span class="account-email">{s.personEmail.value || "No email"}</span>
              </span>
            )}
          </button>
          <button
            class="icon-btn switch-btn"
            title="Switch users"
            aria-label="Switch users"
            onClick={() => s.openSwitchUser()}
          >
            <ArrowLeftRight size={16} />
            {!collapsed && <span class="switch-label">Switch users</span>}
          </button>
        </div>
      </div>
      {!collapsed && (
        <div
          class="rail-handle"
          role="separator"
          aria-orientation="vertical"
          aria-label="Resize sidebar"
          onPointerDown={onPointerDown}
        />
      )}
    </aside>
  );
}
