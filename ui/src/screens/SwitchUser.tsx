// The switch-user dialog: saved accounts of this computer, switching, removing and
// adding one.

import { ArrowLeftRight, Plus, Trash2, X } from "lucide-preact";
import { Avatar } from "../components/Avatar";
import { Backdrop } from "../components/Backdrop";
import { useStore } from "../store";
import { WORDS } from "../lib/platformWords";

export function SwitchUserDialog() {
  const s = useStore();
  const close = () => (s.switchUserOpen.value = false);
  const busy = s.busy.value !== null;
  const users = s.savedUsers.value;
  const activeId = s.profile.value?.identity_id;
  return (
    <Backdrop kind="dialog" onClose={close} label="Switch user">
      <div class="dialog-head">
        <ArrowLeftRight size={18} class="accent" />
        <div class="grow">
          <h2>Switch user</h2>
          <p class="muted small">Choose a Kestrovan account on {WORDS.thisDevice}, or add another.</p>
        </div>
        <button class="icon-btn" aria-label="Close" title="Close" onClick={close}>
          <X size={18} />
        </button>
      </div>
      <div class="user-list">
        {users.length === 0 ? (
          <p class="muted small">No saved users yet. The current sign-in is stored after Profile loads.</p>
        ) : (
          users.map((u) => {
            const active = u.identity_id === activeId;
            return (
              <div key={u.identity_id} class={`user-row ${active ? "active" : ""}`}>
                <Avatar name={u.display_name} identityId={u.identity_id} email={u.email} size={40} />
                <button class="user-main" disabled={busy} onClick={() => void s.switchTo(u)}>
                  <span class="user-name">
                    {u.display_name || "Account"}
                    {active && <span class="pill pill-accent">Active</span>}
                  </span>
                  <span class="muted small">{u.email || u.identity_id}</span>
                  {u.origin && <span class="mono tiny faint">{u.origin}</span>}
                </button>
                {!active && (
                  <button
                    class="icon-btn"
                    title="Remove user"
                    aria-label={`Remove ${u.display_name || u.email || u.identity_id}`}
                    onClick={() => void s.removeUser(u)}
                  >
                    <Trash2 size={16} />
                  </button>
                )}
              </div>
            );
          })
        )}
      </div>
      <button class="btn btn-dashed btn-full" disabled={busy} onClick={() => void s.addUser()}>
        <Plus size={16} /> Add user (sign in)
      </button>
      <div class="dialog-foot">
        <button class="btn btn-secondary" onClick={close}>
          Cancel
        </button>
      </div>
    </Backdrop>
  );
}
