// The detail drawer of one activity row.

import { X } from "lucide-preact";
import { Backdrop } from "../../components/Backdrop";
import { formatWhen } from "../../lib/request";
import { useStore } from "../../store";
import { text } from "../dashboard/figures";
import { OutcomePill } from "./View";
import { drawerTitle, orNa, paramsText, rowWhen } from "./visible";
import "../screens.css";

export default function ActivityDrawer() {
  const s = useStore();
  const row = s.activityDetail.value;
  if (!row) return null;
  const close = () => (s.activityDetail.value = null);
  const params = paramsText(row);
  return (
    <Backdrop kind="drawer" onClose={close} label="Activity detail">
      <div class="drawer-head">
        <div class="grow">
          <h2 class="mono">{drawerTitle(row)}</h2>
          <p class="muted small">{formatWhen(rowWhen(row))}</p>
        </div>
        <OutcomePill row={row} />
        <button class="icon-btn" aria-label="Close" title="Close" onClick={close}>
          <X size={18} />
        </button>
      </div>
      <div class="drawer-body">
        <div class="tiles">
          <div class="tile">
            <div class="caps faint">Risk</div>
            <div class="tile-value">{orNa(text(row, "risk_class"))}</div>
          </div>
          <div class="tile">
            <div class="caps faint">Profile</div>
            <div class="tile-value mono">{orNa(text(row, "profile_id"))}</div>
          </div>
        </div>
        <section class="drawer-section">
          <h3>Summary</h3>
          <p class="muted">{orNa(text(row, "summary"))}</p>
        </section>
        <section class="drawer-section">
          <h3>Tool</h3>
          <p class="mono">{`${text(row, "plugin")} · ${text(row, "action")}`}</p>
        </section>
        {params && (
          <section class="drawer-section">
            <h3>Parameters</h3>
            <pre class="params-box mono">{params}</pre>
          </section>
        )}
        <section class="drawer-section">
          <h3>Request</h3>
          <p class="mono break-all">{text(row, "request_id")}</p>
        </section>
      </div>
    </Backdrop>
  );
}
