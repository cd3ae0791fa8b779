// Policies: the durable allow rules that "Remember this choice" created, with revocation.

import { RefreshCw } from "lucide-preact";
import { ViewHeader } from "../../components/ViewHeader";
import { shortId } from "../../lib/request";
import { useStore, type Row } from "../../store";
import { text } from "../dashboard/figures";
import { policyDetail, policyTitle } from "./rows";
import "../screens.css";

export default function PoliciesView() {
  const s = useStore();
  const busy = s.busy.value !== null;
  const signedIn = s.hasUserToken.value;
  const policies = s.policies.value;

  async function revoke(id: string) {
    const r = await s.runAction(`revoke-policy-${id}`, () => s.deps.invoke("user_revoke_policy", { policyId: id }));
    if (!r) return;
    s.setNote(`Policy ${shortId(id)} revoked.`);
    await s.loadPolicies({ keepBanner: true });
  }

  let body;
  if (!signedIn) body = <p class="card-empty muted">Sign in with OAuth so Policies can load.</p>;
  else if (policies.length === 0)
    body = (
      <p class="card-empty muted">
        No learned policies yet. Check Remember this choice when you Approve to create one.
      </p>
    );
  else
    body = (
      <ul class="rows">
        {policies.map((p: Row, i) => {
          const id = text(p, "id");
          return (
            <li class="row" key={id || i} data-testid="policy-row">
              <div class="grow">
                <div class="row-title ellipsis">{policyTitle(p)}</div>
                <div class="row-sub mono tiny faint ellipsis">{policyDetail(p)}</div>
              </div>
              <button
                class="btn btn-outline-danger btn-small"
                aria-label={`Revoke ${policyTitle(p)}`}
                disabled={busy}
                onClick={() => void revoke(id)}
              >
                Revoke
              </button>
            </li>
          );
        })}
      </ul>
    );

  return (
    <>
      <ViewHeader title="Policies" subtitle="Learned allow rules for this account." />
      <section class="card">
        <div class="card-head card-head-row">
          <div class="grow">
            <div class="caps">Policies</div>
            <p class="small muted">
              Learned approval rules for your identity (Remember this choice). Revoke to require a prompt again.
            </p>
          </div>
          <button class="btn btn-secondary" disabled={busy || !signedIn} onClick={() => void s.loadPolicies()}>
            <RefreshCw size={16} /> Refresh
          </button>
        </div>
        {body}
      </section>
    </>
  );
}
