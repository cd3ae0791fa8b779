// Devices: the account's enrolled approvers, with a smoke test and revocation.

import { FlaskConical, RefreshCw } from "lucide-preact";
import { ViewHeader } from "../../components/ViewHeader";
import { shortId } from "../../lib/request";
import { useStore, type Row } from "../../store";
import { text } from "../dashboard/figures";
import { deviceDetail, deviceTitle, isThisDevice, revokeDone } from "./rows";
import "../screens.css";

export default function DevicesView() {
  const s = useStore();
  const { invoke, confirm } = s.deps;
  const busy = s.busy.value !== null;
  const thisDevice = s.enrollment.value?.device_id;
  const devices = s.devices.value;

  async function smokeTest(id: string) {
    const r = await s.runAction(`smoke-${id}`, () => invoke("user_device_smoke_test", { deviceId: id }));
    if (!r) return;
    const requestId = text(r.value, "request_id");
    s.setNote(
      requestId
        ? `Smoke test queued (${shortId(requestId)}). Approve on the target device; first verdict clears it for every device on this account.`
        : "Smoke test queued.",
    );
    s.setView("approvals");
    await s.refreshPending({ keepBanner: true });
  }

  async function revoke(id: string) {
    if (id === thisDevice) {
      s.setError("You cannot revoke the device you are using right now.");
      return;
    }
    if (!(await confirm(`Revoke device ${id}?`, { destructive: true }))) return;
    const r = await s.runAction("revoke", () => invoke("user_revoke_device", { deviceId: id }));
    if (!r || !revokeDone(r.value)) return;
    s.setNote(`Revoked ${shortId(id)}`);
    await s.loadDevices({ keepBanner: true });
  }

  return (
    <>
      <ViewHeader title="Devices" subtitle="Enrolled approvers on this account. First verdict clears the queue." />
      <section class="card">
        <div class="card-head card-head-row">
          <div class="grow">
            <div class="caps">Devices</div>
            <p class="small muted">
              Enrolled approvers for this account. Requests go to every device; the first Approve or Deny clears the
              queue for everyone.
            </p>
          </div>
          <button class="btn btn-secondary" disabled={busy} onClick={() => void s.loadDevices()}>
            <RefreshCw size={16} /> Refresh
          </button>
        </div>
        {devices.length === 0 ? (
          <p class="card-empty muted">No devices loaded. Refresh to list enrolled approvers.</p>
        ) : (
          <ul class="rows">
            {devices.map((d: Row, i) => {
              const id = text(d, "device_id");
              return (
                <li class="row" key={id || i} data-testid="device-row">
                  <div class="grow">
                    <div class="row-title ellipsis">{deviceTitle(d, thisDevice)}</div>
                    <div class="row-sub mono tiny faint ellipsis">{deviceDetail(d)}</div>
                  </div>
                  <span class="pill pill-ok">Active</span>
                  <button
                    class="btn btn-secondary btn-small"
                    disabled={busy || !s.hasUserToken.value}
                    title="Queue a smoke-test approval for this account (approve on the target device)"
                    aria-label={`Test ${deviceTitle(d, thisDevice)}`}
                    onClick={() => void smokeTest(id)}
                  >
                    <FlaskConical size={15} /> Test
                  </button>
                  {!isThisDevice(d, thisDevice) && (
                    <button
                      class="btn btn-outline-danger btn-small"
                      aria-label={`Revoke ${deviceTitle(d, thisDevice)}`}
                      disabled={busy}
                      onClick={() => void revoke(id)}
                    >
                      Revoke
                    </button>
                  )}
                </li>
              );
            })}
          </ul>
        )}
      </section>
    </>
  );
}
