// The customize drawer: how this computer confirms an approval, and the quiet
// window after an approval.

import { Check, Clock, Fingerprint, MessageSquareWarning, MousePointerClick, X } from "lucide-preact";
import type { ComponentType } from "preact";
import { Backdrop } from "../../components/Backdrop";
import { RadioGroup } from "../../components/RadioGroup";
import type { ApprovalMethod } from "../../lib/prefs";
import { methodLabel, METHODS, SYSTEM_AUTH_CHOICES, WHO_ANSWERS_TEXT, X11_TEXT } from "../../lib/verdict";
import { useStore } from "../../store";
import { useEffect } from "preact/hooks";
import { desktopSwitches } from "./desktopSwitches";
import { WORDS } from "../../lib/platformWords";

const ICONS: Record<ApprovalMethod, ComponentType<{ size?: number }>> = {
  simple: MousePointerClick,
  confirm: MessageSquareWarning,
  biometric: Fingerprint,
};

export function CustomizeDrawer() {
  const s = useStore();
  const close = () => (s.customizeOpen.value = false);
  const method = s.approvalMethod.value;
  const quiet = s.quietAfterApprove.value;
  const sw = desktopSwitches;
  useEffect(() => {
    void sw.loadStartAtLogin();
    void sw.loadSyntheticInput();
  }, []);
  return (
    <Backdrop kind="drawer" onClose={close} label="Customize approvals">
      <div class="drawer-head">
        <div class="grow">
          <h2>Customize approvals</h2>
          <p class="muted small">
            How {WORDS.thisDevice} confirms you before a signed Approve. Gateway never handles person approvals.
          </p>
        </div>
        <button class="icon-btn" aria-label="Close" title="Close" onClick={close}>
          <X size={18} />
        </button>
      </div>
      <div class="drawer-body">
        <section class="drawer-section">
          <div class="section-head">
            <div class="grow">
              <h3>Confirmation method</h3>
              <p class="muted small">Applies to Approvals in the app and {WORDS.tray}.</p>
            </div>
            <span class="pill">{methodLabel(method)}</span>
          </div>
          <RadioGroup
            label="Approval method"
            class="method-cards"
            itemClass={(on) => `method-card ${on ? "method-on" : ""}`}
            value={method}
            options={METHODS.map((m) => {
              const Icon = ICONS[m.id];
              return {
                value: m.id,
                content: (
                  <>
                    <Icon size={20} />
                    <span class="method-text">
                      <span class="method-title">{m.label}</span>
                      <span class="method-desc">{m.description}</span>
                    </span>
                    {m.id === method && <Check size={18} class="method-check" />}
                  </>
                ),
              };
            })}
            onChange={(id) => void s.setMethod(id)}
          />
          <p class="muted small">{WHO_ANSWERS_TEXT}</p>
          {sw.syntheticInputIgnored.value === false && <p class="muted small">{X11_TEXT}</p>}
          {s.settingsProblem.value && <p class="small danger">{s.settingsProblem.value}</p>}
        </section>
        <section class="drawer-section">
          <h3>Ask for system authentication</h3>
          <RadioGroup
            label="Ask for system authentication"
            class="system-auth-choices"
            itemClass={(on) => `method-card ${on ? "method-on" : ""}`}
            value={s.systemAuthentication.value}
            options={SYSTEM_AUTH_CHOICES.map((c) => ({
              value: c.id,
              content: (
                <>
                  <span class="method-text">
                    <span class="method-title">{c.label}</span>
                  </span>
                  {c.id === s.systemAuthentication.value && <Check size={18} class="method-check" />}
                </>
              ),
            }))}
            onChange={(id) => void s.setSystemAuthentication(id)}
          />
        </section>
        <section class="drawer-section">
          <h3>Session grant</h3>
          <p class="muted small">
            Optional quiet window after you Approve a matching tool (session grant). Separate from Remember this choice,
            which is a durable learned policy.
          </p>
          <div class="card quiet-card">
            <Clock size={20} class="accent" />
            <div class="grow">
              <label class="check quiet-title">
                <span>Allow for 15 minutes after Approve</span>
                <input
                  type="checkbox"
                  checked={quiet}
                  onChange={(e) => s.setQuiet((e.currentTarget as HTMLInputElement).checked)}
                />
              </label>
              <p class="muted small">
                Matching tools are auto-allowed for 15 minutes. Applies in the app and {WORDS.tray}. New devices need ~5
                minutes after enroll before session grants work (H5 device_not_activated); single Approves still work
                immediately.
              </p>
            </div>
          </div>
        </section>
        <section class="drawer-section">
          <h3>Desktop</h3>
          <label class="check">
            <span>Desktop notifications</span>
            <input
              type="checkbox"
              checked={sw.notifications.value}
              onChange={(e) => sw.setNotifications((e.currentTarget as HTMLInputElement).checked)}
            />
          </label>
          <p class="muted small">An Approval needed notification with Review and Deny for each new request.</p>
          <label class="check">
            <span>Start Kestrovan at login</span>
            <input
              type="checkbox"
              checked={sw.startAtLogin.value === true}
              disabled={sw.startAtLogin.value === null}
              onChange={(e) => void sw.setStartAtLogin((e.currentTarget as HTMLInputElement).checked)}
            />
          </label>
          {sw.error.value && <p class="small danger">{sw.error.value}</p>}
          {sw.syntheticInputIgnored.value && (
            <p class="muted small">
              On this Wayland desktop, Kestrovan's windows ignore clicks and keys that other programs make up (XTEST),
              so no other app can press Approve for you.
            </p>
          )}
        </section>
        <div class="active-box">
          <span class="faint small caps">Active on {WORDS.thisDevice}</span>
          <span>
            {methodLabel(method)}
            {quiet ? " · 15 min quiet after Approve" : " · no quiet window"}
          </span>
        </div>
      </div>
      <div class="drawer-foot">
        <button class="btn btn-primary" onClick={close}>
          Done
        </button>
      </div>
    </Backdrop>
  );
}
