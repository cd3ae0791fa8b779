// The broker's behaviour, free of HTTP: accounts and sign-in, enrollment,
// approval requests with their verdicts, quiet grants and remembered policies,
// and the self-service answers. The HTTP layer (server.ts) only parses
// requests and writes what these methods return or throw. Each plane lives in
// a file of its own (broker_core.ts, oauth.ts, approvals.ts, user_plane.ts);
// Broker stacks them and adds the development views.
import { type Json } from "./canonical.js";
import { type ApprovalRequest } from "./model.js";
import { HOST_INSTANCE, type Obj } from "./broker_core.js";
import { UserPlaneBroker } from "./user_plane.js";

export * from "./broker_core.js";
export { type RequestFields } from "./approvals.js";
export { type AuthorizeCheck, CLIENT_ID, type SignInResult, type TokenResponse } from "./oauth.js";

export class Broker extends UserPlaneBroker {
  // ---- Development views ---------------------------------------------------------

  /** Everything the broker recorded, without secrets, for end-to-end checks. */
  devState(): Obj {
    this.sweep();
    const strip = <T extends object>(items: T[], ...keys: string[]): Json =>
      items.map((item) => {
        const copy = { ...item } as Record<string, unknown>;
        for (const key of keys) delete copy[key];
        return copy as Json;
      });
    return {
      origin: this.origin,
      host_instance: HOST_INSTANCE,
      grant_activation_seconds: this.options.grantActivationSeconds,
      accounts: this.state.accounts.map((a) => ({
        identity_id: a.identity_id,
        profile_id: a.profile_id,
        primary_email: a.primary_email,
        display_name: a.display_name,
        totp_enrolled: a.totp_secret !== null,
        passkey_enrolled: a.passkey_enrolled,
        configured_plugins: Object.keys(a.plugin_credentials),
      })),
      devices: strip(this.state.devices, "token_sha256"),
      requests: this.state.requests as unknown as Json,
      verdicts: strip(
        this.state.submissions.filter((s) => s.kind === "verdict"),
        "kind",
        "grant_id",
      ),
      grant_submissions: strip(
        this.state.submissions.filter((s) => s.kind === "grant"),
        "kind",
        "request_id",
        "verdict_id",
        "decision",
      ),
      grants: this.state.grants as unknown as Json,
      policies: this.state.policies as unknown as Json,
      activity: this.state.activity as unknown as Json,
    };
  }

  /** Pending and recent requests for the /dev page. */
  recentRequests(limit: number): ApprovalRequest[] {
    this.sweep();
    return this.state.requests.slice(-limit).reverse();
  }

  close(): void {
    for (const timer of this.timers) clearTimeout(timer);
    this.timers.clear();
  }
}
