// Approval requests and the device plane: queueing requests, waiting for
// their outcome, and checking the verdicts and quiet grants devices sign.
import { type Json, CanonicalError, canonicalBytes } from "./canonical.js";
import { importP256Spki, randomToken, safeEqual, sha256B64url, verifyEs256 } from "./crypto.js";
import { DEMO_TOOLS } from "./demo.js";
import { ApiError, asObject, badRequest, notFound, requireInteger, requireString } from "./errors.js";
import {
  type Account,
  type ActivityEntry,
  type ApprovalRequest,
  type Device,
  type Grant,
  type Policy,
  type RequestSource,
  type Submission,
} from "./model.js";
import { type BrokerOptions, HOST_INSTANCE, type Obj, iso, stringOrNull, toolId } from "./broker_core.js";
import { OAuthBroker } from "./oauth.js";

export interface RequestFields {
  plugin?: string | undefined;
  action?: string | undefined;
  summary?: string | undefined;
  risk_label?: string | undefined;
  risk_class?: string | undefined;
  params_preview?: string | undefined;
  target?: string | undefined;
  ttl_seconds?: number | undefined;
  /** Who asks: the MCP client's name and version, or how a request was queued by hand. */
  requested_by?: string | undefined;
}

/** Who asks when the caller names nobody. */
const REQUESTER: Record<RequestSource, string> = { mcp: "MCP client", dev: "dev page", smoke_test: "smoke test" };

/** What a submission's log holds before its outcome is known. */
type SubmissionLog = Omit<Submission, "received_at" | "accepted" | "status" | "error">;

export class ApprovalBroker extends OAuthBroker {
  protected readonly waiters = new Map<string, Set<(request: ApprovalRequest) => void>>();
  protected readonly timers = new Set<NodeJS.Timeout>();
  /** Who listens for changes of an identity's pending set: the open event streams. */
  private readonly pendingListeners = new Map<string, Set<() => void>>();
  /** Requests a policy or grant may still settle inside queueRequest: no device ever saw them wait. */
  private readonly unannounced = new WeakSet<ApprovalRequest>();

  constructor(options: BrokerOptions) {
    super(options);
    // Calls held by a previous run have lost their callers.
    for (const request of this.state.requests) {
      if (request.status === "pending" && request.source === "mcp") this.finish(request, "cancelled", null);
    }
  }

  // ---- Approval requests -----------------------------------------------------------

  /**
   * Queues an approval request, unless a remembered policy or a live quiet
   * grant already allows it. Smoke tests always wait for a device.
   */
  queueRequest(account: Account, fields: RequestFields, source: RequestSource): { request: ApprovalRequest } {
    this.sweep();
    const now = this.now();
    const plugin = fields.plugin?.trim() || "files";
    const action =
      fields.action?.trim() || DEMO_TOOLS.find((t) => t.plugin === plugin && t.action !== "read")?.action || "write";
    // Defaults follow the matching demo tool, so a bare request still looks like a real call.
    const tool = DEMO_TOOLS.find((t) => t.plugin === plugin && t.action === action);
    const example: Obj = { path: "notes/todo.md", content: "Buy milk" };
    const ttlSeconds =
      fields.ttl_seconds ??
      (source === "mcp" ? this.options.approvalTimeoutSeconds : this.options.manualRequestTtlSeconds);
    // Who asks and until when travel inside the payload, so its hash, and with
    // it the device's signed verdict, covers them.
    const payload: Obj = {
      nonce: randomToken("", 18),
      plugin,
      action,
      summary: fields.summary ?? (tool && plugin === "files" ? tool.summary(example) : `${plugin}.${action} requested`),
      risk_label: fields.risk_label ?? tool?.risk_label ?? "Needs approval",
      risk_class: fields.risk_class ?? tool?.risk_class ?? "write",
      params_preview: fields.params_preview ?? (plugin === "files" ? JSON.stringify(example, null, 2) : "{}"),
      requested_by: fields.requested_by?.trim() || REQUESTER[source],
      expires_at: iso(now + ttlSeconds * 1000),
    };
    let hash: string;
    try {
      hash = sha256B64url(canonicalBytes(payload));
    } catch (error) {
      throw badRequest("invalid_request", (error as CanonicalError).message);
    }
    const request: ApprovalRequest = {
      request_id: randomToken("req_", 12),
      identity_id: account.identity_id,
      profile_id: account.profile_id,
      payload,
      payload_hash: hash,
      source,
      target: fields.target ?? "",
      created_at: iso(now),
      created_ms: now,
      expires_ms: now + ttlSeconds * 1000,
      status: "pending",
      decided_at: null,
      decided_by_device: null,
      verdict_id: null,
      grant_id: null,
      policy_id: null,
    };
    this.state.requests.push(request);
    this.unannounced.add(request);
    if (source !== "smoke_test") {
      const policy = this.matchingPolicy(account, plugin, action);
      const grant = policy ? undefined : this.matchingGrant(account, plugin, action, request.target);
      if (policy) {
        request.policy_id = policy.id;
        this.finish(request, "policy_allowed", null);
        return { request };
      }
      if (grant) {
        grant.calls_used += 1;
        request.grant_id = grant.grant_id;
        this.finish(request, "auto_allowed", grant.device_id);
        return { request };
      }
    }
    this.unannounced.delete(request);
    this.persist();
    this.pendingChanged(account.identity_id);
    const timer = setTimeout(
      () => {
        this.timers.delete(timer);
        this.sweep();
      },
      ttlSeconds * 1000 + 50,
    );
    timer.unref();
    this.timers.add(timer);
    return { request };
  }

  protected matchingPolicy(account: Account, plugin: string, action: string): Policy | undefined {
    return this.state.policies.find(
      (p) =>
        p.identity_id === account.identity_id &&
        p.enabled &&
        p.pattern.plugin === plugin &&
        p.pattern.action === action,
    );
  }

  protected matchingGrant(account: Account, plugin: string, action: string, target: string): Grant | undefined {
    const nowSeconds = this.now() / 1000;
    const id = toolId(plugin, action);
    return this.state.grants.find((g) => {
      const device = this.state.devices.find((d) => d.device_id === g.device_id);
      return (
        g.identity_id === account.identity_id &&
        device !== undefined &&
        device.revoked_at === null &&
        nowSeconds < g.expires_at &&
        g.calls_used < g.max_calls &&
        g.plugin === plugin &&
        g.tools.includes(id) &&
        (g.target_prefix === "*" || target.startsWith(g.target_prefix))
      );
    });
  }

  /** Ends requests that waited past their time. */
  sweep(): void {
    const now = this.now();
    for (const request of this.state.requests) {
      if (request.status === "pending" && request.expires_ms <= now) this.finish(request, "timeout", null);
    }
  }

  /** The caller of a held request went away before a verdict. */
  cancelRequest(requestId: string): void {
    const request = this.state.requests.find((r) => r.request_id === requestId);
    if (request && request.status === "pending") this.finish(request, "cancelled", null);
  }

  request(requestId: string): ApprovalRequest | undefined {
    return this.state.requests.find((r) => r.request_id === requestId);
  }

  /** Calls back once the request is decided (at once when it already is); returns an unsubscribe function. */
  onDecided(requestId: string, callback: (request: ApprovalRequest) => void): () => void {
    const request = this.request(requestId);
    if (request && request.status !== "pending") {
      callback(request);
      return () => {};
    }
    let set = this.waiters.get(requestId);
    if (!set) this.waiters.set(requestId, (set = new Set()));
    set.add(callback);
    return () => set!.delete(callback);
  }

  /** Calls back whenever the identity's pending set changes; returns an unsubscribe function. */
  onPendingChange(identityId: string, callback: () => void): () => void {
    let set = this.pendingListeners.get(identityId);
    if (!set) this.pendingListeners.set(identityId, (set = new Set()));
    set.add(callback);
    return () => {
      set!.delete(callback);
      if (set!.size === 0) this.pendingListeners.delete(identityId);
    };
  }

  /** How many requests wait for the identity's devices. */
  pendingCount(identityId: string): number {
    this.sweep();
    return this.state.requests.filter((r) => r.identity_id === identityId && r.status === "pending").length;
  }

  private pendingChanged(identityId: string): void {
    for (const callback of [...(this.pendingListeners.get(identityId) ?? [])]) callback();
  }

  protected finish(request: ApprovalRequest, status: ApprovalRequest["status"], deviceId: string | null): void {
    const wasPending = request.status === "pending";
    request.status = status;
    request.decided_at = iso(this.now());
    request.decided_by_device = deviceId;
    const payload = request.payload;
    const text = (key: string) => (typeof payload[key] === "string" ? (payload[key] as string) : "");
    const entry: ActivityEntry = {
      identity_id: request.identity_id,
      request_id: request.request_id,
      created_at: request.created_at,
      decided_at: request.decided_at,
      plugin: text("plugin"),
      action: text("action"),
      profile_id: request.profile_id,
      outcome: status,
      risk_class: text("risk_class"),
      risk_label: text("risk_label"),
      summary: text("summary"),
      params_preview: text("params_preview"),
      source: request.source,
      device_id: deviceId,
      grant_id: request.grant_id,
      policy_id: request.policy_id,
    };
    this.state.activity.push(entry);
    this.persist();
    const set = this.waiters.get(request.request_id);
    this.waiters.delete(request.request_id);
    for (const callback of set ?? []) callback(request);
    if (wasPending && !this.unannounced.has(request)) this.pendingChanged(request.identity_id);
  }

  // ---- Device plane --------------------------------------------------------------

  pending(device: Device): Obj {
    this.sweep();
    const items = this.state.requests
      .filter((r) => r.identity_id === device.identity_id && r.status === "pending")
      .map((r) => ({
        request_id: r.request_id,
        payload_hash: r.payload_hash,
        host_instance: HOST_INSTANCE,
        profile_id: r.profile_id,
        payload: r.payload,
        created_at: r.created_at,
        expires_at: iso(r.expires_ms),
      }));
    return { items, server_time: iso(this.now()) };
  }

  protected record(submission: Omit<Submission, "received_at">): void {
    this.state.submissions.push({ received_at: iso(this.now()), ...submission });
    this.persist();
  }

  /** The document a verdict's signature covers, rebuilt from the body the device sent. */
  static verdictDocument(body: Obj): Obj {
    return {
      decided_at: body["decided_at"]!,
      decision: body["decision"]!,
      device_id: body["device_id"]!,
      host_instance: body["host_instance"]!,
      nonce: body["nonce"]!,
      payload_hash: body["payload_hash"]!,
      profile_id: body["profile_id"]!,
      reason: body["reason"] ?? null,
      request_id: body["request_id"]!,
      schema_version: 2,
      verdict_id: body["verdict_id"]!,
    };
  }

  /**
   * Runs the checks of one signed submission and records it, accepted or refused with
   * the error's status and code; `check` first copies the body's identifying members
   * into the log so a refusal still names what it refused.
   */
  protected submit(
    kind: Submission["kind"],
    device: Device,
    raw: Json,
    check: (body: Obj, log: SubmissionLog) => Obj,
  ): Obj {
    const log: SubmissionLog = {
      kind,
      device_id: device.device_id,
      request_id: null,
      verdict_id: null,
      grant_id: null,
      decision: null,
      signature_valid: false,
    };
    try {
      const answer = check(asObject(raw, kind), log);
      this.record({ ...log, accepted: true, status: 200, error: null });
      return answer;
    } catch (error) {
      if (error instanceof ApiError) this.record({ ...log, accepted: false, status: error.status, error: error.code });
      throw error;
    }
  }

  verdict(device: Device, raw: Json): Obj {
    this.sweep();
    return this.submit("verdict", device, raw, (body, log) => {
      log.request_id = stringOrNull(body["request_id"]);
      log.verdict_id = stringOrNull(body["verdict_id"]);
      log.decision = stringOrNull(body["decision"]);
      return this.checkVerdict(device, body, log);
    });
  }

  protected checkVerdict(device: Device, body: Obj, log: { signature_valid: boolean }): Obj {
    if (body["schema_version"] !== 2) throw badRequest("invalid_verdict", "schema_version must be 2");
    if (body["signature_alg"] !== "ES256") throw badRequest("invalid_verdict", "signature_alg must be ES256");
    for (const key of [
      "verdict_id",
      "request_id",
      "device_id",
      "profile_id",
      "host_instance",
      "nonce",
      "payload_hash",
      "decided_at",
    ]) {
      requireString(body, key, { nonEmpty: key !== "profile_id" && key !== "host_instance" });
    }
    const decision = requireString(body, "decision");
    if (decision !== "approved" && decision !== "denied")
      throw badRequest("invalid_verdict", "decision must be approved or denied");
    const signature = requireString(body, "signature");
    if (body["reason"] !== undefined && typeof body["reason"] !== "string") {
      throw badRequest("invalid_verdict", "reason must be a string when present");
    }
    if (body["device_id"] !== device.device_id) {
      throw new ApiError(403, "device_mismatch", "device_id is not the device this token belongs to");
    }
    let signed: Buffer;
    try {
      signed = canonicalBytes(ApprovalBroker.verdictDocument(body));
    } catch (error) {
      throw badRequest("invalid_verdict", (error as Error).message);
    }
    const key = importP256Spki(device.public_key_spki_b64);
    if (typeof key === "string" || !verifyEs256(key, signed, signature)) {
      throw badRequest("invalid_signature", "the verdict signature does not verify with this device's key");
    }
    log.signature_valid = true;
    const request = this.state.requests.find(
      (r) => r.request_id === body["request_id"] && r.identity_id === device.identity_id,
    );
    if (!request) throw notFound(`request ${body["request_id"] as string}`);
    if (!safeEqual(body["nonce"] as string, request.payload["nonce"] as string)) {
      throw badRequest("nonce_mismatch", "nonce does not match the pending request");
    }
    if (body["payload_hash"] !== request.payload_hash) {
      throw badRequest("payload_hash_mismatch", "payload_hash does not match the pending request");
    }
    if (body["profile_id"] !== request.profile_id)
      throw badRequest("profile_mismatch", "profile_id does not match the request");
    if (body["host_instance"] !== HOST_INSTANCE)
      throw badRequest("host_instance_mismatch", "host_instance is not this broker");
    if (request.status !== "pending") {
      throw new ApiError(
        409,
        "already_decided",
        `request ${request.request_id} is no longer pending (${request.status})`,
        {
          request_id: request.request_id,
          status: request.status,
        },
      );
    }
    request.verdict_id = body["verdict_id"] as string;
    this.finish(request, decision, device.device_id);
    return { request_id: request.request_id, status: "accepted", decision, verdict_id: request.verdict_id };
  }

  /** The document a grant's signature covers: the body without the signature, its scope naming the profile. */
  static grantDocument(body: Obj, scope: Obj): Obj {
    return {
      created_at: body["created_at"]!,
      device_id: body["device_id"]!,
      expires_at: body["expires_at"]!,
      grant_id: body["grant_id"]!,
      host_instance: body["host_instance"]!,
      max_calls: body["max_calls"]!,
      profile_id: body["profile_id"]!,
      scope: { plugin: scope["plugin"]!, profile_id: body["profile_id"]!, target_prefix: scope["target_prefix"]! },
      tools: body["tools"]!,
    };
  }

  grant(device: Device, raw: Json): Obj {
    return this.submit("grant", device, raw, (body, log) => {
      log.grant_id = stringOrNull(body["grant_id"]);
      return this.checkGrant(device, body, log);
    });
  }

  protected checkGrant(device: Device, body: Obj, log: { signature_valid: boolean }): Obj {
    if (body["signature_alg"] !== "ES256") throw badRequest("invalid_grant", "signature_alg must be ES256");
    for (const key of ["created_at", "device_id", "grant_id", "host_instance", "profile_id", "signature"]) {
      requireString(body, key, { nonEmpty: key === "grant_id" || key === "device_id" });
    }
    const expiresAt = requireInteger(body, "expires_at");
    const maxCalls = requireInteger(body, "max_calls");
    if (maxCalls < 1) throw badRequest("invalid_grant", "max_calls must be at least 1");
    const scope = asObject(body["scope"], "scope");
    const plugin = requireString(scope, "plugin", { nonEmpty: true });
    const prefix = requireString(scope, "target_prefix");
    if (Object.keys(scope).some((k) => k !== "plugin" && k !== "target_prefix")) {
      throw badRequest("invalid_grant", "scope holds only plugin and target_prefix");
    }
    const tools = body["tools"];
    if (!Array.isArray(tools) || tools.length === 0 || !tools.every((t) => typeof t === "string" && t !== "")) {
      throw badRequest("invalid_grant", "tools must be a non-empty list of tool ids");
    }
    if (body["device_id"] !== device.device_id) {
      throw new ApiError(403, "device_mismatch", "device_id is not the device this token belongs to");
    }
    let signed: Buffer;
    try {
      signed = canonicalBytes(ApprovalBroker.grantDocument(body, scope));
    } catch (error) {
      throw badRequest("invalid_grant", (error as Error).message);
    }
    const key = importP256Spki(device.public_key_spki_b64);
    if (typeof key === "string" || !verifyEs256(key, signed, body["signature"] as string)) {
      throw badRequest("invalid_signature", "the grant signature does not verify with this device's key");
    }
    log.signature_valid = true;
    if (body["profile_id"] !== device.profile_id)
      throw badRequest("profile_mismatch", "profile_id is not the device's profile");
    if (body["host_instance"] !== HOST_INSTANCE)
      throw badRequest("host_instance_mismatch", "host_instance is not this broker");
    const activeFrom = device.enrolled_ms + this.options.grantActivationSeconds * 1000;
    if (this.now() < activeFrom) {
      const wait = Math.ceil((activeFrom - this.now()) / 1000);
      throw new ApiError(
        403,
        "device_not_activated",
        `device_not_activated: quiet grants open ${wait} s after enrollment`,
        {
          retry_after_seconds: wait,
        },
      );
    }
    if (expiresAt <= Math.floor(this.now() / 1000)) throw badRequest("grant_expired", "expires_at is in the past");
    // A replayed grant must not refill its call budget. Grant ids are built from the
    // device and the second, so two grants for different tools may share one: the
    // signed document, not the id, tells a replay apart.
    const documentHash = sha256B64url(signed);
    if (this.state.grants.some((g) => g.document_sha256 === documentHash)) {
      throw new ApiError(409, "grant_exists", `grant ${body["grant_id"] as string} was already received`);
    }
    const grant: Grant = {
      grant_id: body["grant_id"] as string,
      identity_id: device.identity_id,
      device_id: device.device_id,
      profile_id: device.profile_id,
      plugin,
      target_prefix: prefix,
      tools: tools as string[],
      created_at: body["created_at"] as string,
      expires_at: expiresAt,
      max_calls: maxCalls,
      calls_used: 0,
      accepted_at: iso(this.now()),
      document_sha256: documentHash,
    };
    this.state.grants.push(grant);
    this.persist();
    return {
      grant_id: grant.grant_id,
      status: "active",
      expires_at: expiresAt,
      max_calls: maxCalls,
      tools: grant.tools,
    };
  }
}
