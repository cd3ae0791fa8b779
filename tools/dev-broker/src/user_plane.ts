// The user plane: session, profile and security, enrollment, devices,
// posture and plug-ins, remembered policies and the connect recipe.
import { randomBytes } from "node:crypto";
import { resolve } from "node:path";
import {
  base32Encode,
  checkPassword,
  hashPassword,
  importP256Spki,
  randomToken,
  sha256B64url,
  verifyEs256,
} from "./crypto.js";
import { DEMO_PLUGINS, DEMO_TOOLS } from "./demo.js";
import { ApiError, asObject, badRequest, notFound, optionalString, requireString } from "./errors.js";
import { type Account, type Device, type Policy, type UserToken } from "./model.js";
import { HOST_INSTANCE, type Obj, MIN_PASSWORD_LENGTH, iso } from "./broker_core.js";
import { ApprovalBroker } from "./approvals.js";

const DEVICE_TOKEN_TTL_MS = 30 * 24 * 3600_000;

export class UserPlaneBroker extends ApprovalBroker {
  // ---- User plane: session, profile, security --------------------------------

  session(account: Account, token: UserToken): Obj {
    return { identity_id: account.identity_id, audience: token.audience, plane: "user" };
  }

  me(account: Account): Obj {
    return {
      identity_id: account.identity_id,
      display_name: account.display_name,
      primary_email: account.primary_email,
      avatar_rel: account.avatar_rel,
      locale: account.locale,
      timezone: account.timezone,
      profile_id: account.profile_id,
      approval_method: account.approval_method,
      bio: account.bio,
      auth: {
        has_password: true,
        totp_enrolled: account.totp_secret !== null,
        passkey_enrolled: account.passkey_enrolled,
        password_changed_at: account.password_changed_at,
      },
    };
  }

  patchMe(account: Account, body: Obj): Obj {
    const known = ["display_name", "primary_email", "locale", "timezone", "bio", "avatar_b64"];
    for (const key of Object.keys(body)) {
      if (!known.includes(key)) throw badRequest("invalid_request", `unknown member ${key}`);
    }
    const name = optionalString(body, "display_name");
    const email = optionalString(body, "primary_email");
    const locale = optionalString(body, "locale");
    const timezone = optionalString(body, "timezone");
    const bio = optionalString(body, "bio");
    if (optionalString(body, "avatar_b64") !== undefined) {
      throw badRequest("unsupported", "the development broker does not store avatars");
    }
    if (name !== undefined && name.trim().length > 200) throw badRequest("invalid_request", "display_name is too long");
    if (email !== undefined) {
      const trimmed = email.trim();
      if (!/^[^\s@]+@[^\s@]+$/.test(trimmed))
        throw badRequest("invalid_request", "primary_email is not an e-mail address");
      const other = this.accountByEmail(trimmed);
      if (other && other !== account) throw new ApiError(409, "email_taken", "another account uses this e-mail");
    }
    if (timezone !== undefined && timezone.trim() !== "") {
      try {
        new Intl.DateTimeFormat("en-US", { timeZone: timezone.trim() });
      } catch {
        throw badRequest("invalid_request", "timezone is not a known time zone");
      }
    }
    if (name !== undefined) account.display_name = name.trim() === "" ? null : name.trim();
    if (email !== undefined) account.primary_email = email.trim();
    if (locale !== undefined) account.locale = locale.trim();
    if (timezone !== undefined) account.timezone = timezone.trim();
    if (bio !== undefined) account.bio = bio;
    this.persist();
    return this.me(account);
  }

  changePassword(account: Account, body: Obj): Obj {
    const current = requireString(body, "current_password");
    const next = requireString(body, "new_password");
    if (!checkPassword(current, account.password_hash)) {
      throw new ApiError(403, "invalid_current_password", "the current password is wrong");
    }
    if (next.length < MIN_PASSWORD_LENGTH) {
      throw badRequest("weak_password", `the new password needs at least ${MIN_PASSWORD_LENGTH} characters`);
    }
    account.password_hash = hashPassword(next);
    account.password_changed_at = iso(this.now());
    this.persist();
    return { status: "password_changed", password_changed_at: account.password_changed_at };
  }

  enrollTotp(account: Account): Obj {
    const secret = base32Encode(randomBytes(20));
    account.totp_secret = secret;
    account.totp_last_step = null;
    this.persist();
    const issuer = "Kestrovan Dev";
    const label = encodeURIComponent(`${issuer}:${account.primary_email}`);
    const otpauth =
      `otpauth://totp/${label}?secret=${secret}&issuer=${encodeURIComponent(issuer)}` +
      "&algorithm=SHA1&digits=6&period=30";
    return { status: "totp_enrolled", totp_secret: secret, otpauth_url: otpauth, totp_enrolled: true };
  }

  resetTotp(account: Account): Obj {
    account.totp_secret = null;
    account.totp_last_step = null;
    this.persist();
    return { status: "totp_reset", totp_enrolled: false };
  }

  clearPasskey(account: Account): Obj {
    account.passkey_enrolled = false;
    this.persist();
    return { status: "passkey_cleared", passkey_enrolled: false };
  }

  // ---- Enrollment ----------------------------------------------------------------

  /** The message a device signs to prove it holds the key it enrolls. */
  enrollProofMessage(identity: string, publicKeyText: string): Buffer {
    return Buffer.from(`${this.options.enrollPopLabel}\n${identity.trim()}\n${publicKeyText}`, "utf8");
  }

  enroll(account: Account, body: Obj): Obj {
    const spkiText = requireString(body, "public_key_spki_b64", { nonEmpty: true });
    const signature = requireString(body, "pop_signature", { nonEmpty: true });
    const label = optionalString(body, "device_label") ?? "";
    const platform = optionalString(body, "platform") ?? "";
    const stepUp = optionalString(body, "step_up") ?? null;
    const enclave = body["enclave_backed"];
    if (enclave !== undefined && typeof enclave !== "boolean") {
      throw badRequest("invalid_request", "enclave_backed must be a boolean");
    }
    if (label.length > 200) throw badRequest("invalid_request", "device_label is too long");
    const key = importP256Spki(spkiText);
    if (typeof key === "string") throw badRequest("invalid_public_key", key);
    if (!verifyEs256(key, this.enrollProofMessage(account.identity_id, spkiText), signature)) {
      throw badRequest("invalid_pop_signature", "the proof-of-possession signature does not verify");
    }
    const now = this.now();
    const deviceToken = randomToken("kvd_");
    const totp = account.totp_secret !== null;
    const device: Device = {
      device_id: randomToken("dev_", 12),
      identity_id: account.identity_id,
      profile_id: account.profile_id,
      label,
      platform,
      step_up: stepUp,
      enclave_backed: enclave === true,
      public_key_spki_b64: spkiText,
      token_sha256: sha256B64url(deviceToken),
      token_expires_at: iso(now + DEVICE_TOKEN_TTL_MS),
      token_expires_ms: now + DEVICE_TOKEN_TTL_MS,
      created_at: iso(now),
      enrolled_ms: now,
      enrollment_assurance: `${enclave === true ? "hardware" : "software"}_key_${totp ? "password_totp" : "password"}`,
      last_seen_at: null,
      revoked_at: null,
    };
    this.state.devices.push(device);
    this.persist();
    return {
      device_id: device.device_id,
      device_token: deviceToken,
      token_expires_at: device.token_expires_at,
      profile_id: device.profile_id,
      identity_id: account.identity_id,
      enrollment_assurance: device.enrollment_assurance,
      host_instance: HOST_INSTANCE,
    };
  }

  // ---- Devices, posture, plug-ins ----------------------------------------------

  protected activeDevices(account: Account): Device[] {
    return this.state.devices.filter((d) => d.identity_id === account.identity_id && d.revoked_at === null);
  }

  protected deviceView(device: Device): Obj {
    return {
      device_id: device.device_id,
      label: device.label,
      platform: device.platform,
      created_at: device.created_at,
      enrollment_assurance: device.enrollment_assurance,
      enclave_backed: device.enclave_backed,
      status: "active",
      last_seen_at: device.last_seen_at,
      token_expires_at: device.token_expires_at,
    };
  }

  devices(account: Account): Obj {
    return { items: this.activeDevices(account).map((d) => this.deviceView(d)) };
  }

  protected ownDevice(account: Account, id: string): Device {
    const device = this.activeDevices(account).find((d) => d.device_id === id);
    if (!device) throw notFound(`device ${id}`);
    return device;
  }

  revokeDevice(account: Account, id: string): Obj {
    const device = this.ownDevice(account, id);
    device.revoked_at = iso(this.now());
    this.persist();
    return { device_id: device.device_id, status: "revoked", revoked_at: device.revoked_at };
  }

  smokeTest(account: Account, id: string): Obj {
    const device = this.ownDevice(account, id);
    const name = device.label || device.platform || "device";
    const { request } = this.queueRequest(
      account,
      {
        plugin: "kestrovan",
        action: "smoke_test",
        summary: `Smoke test for ${name}`,
        risk_label: "Test",
        risk_class: "test",
        params_preview: JSON.stringify({ device_id: device.device_id }, null, 2),
      },
      "smoke_test",
    );
    return { request_id: request.request_id, status: "queued", device_id: device.device_id };
  }

  posture(account: Account): Obj {
    const devices = this.activeDevices(account);
    const totp = account.totp_secret !== null;
    const checks: Obj[] = [
      {
        id: "approver_enrolled",
        status: devices.length > 0 ? "pass" : "fail",
        detail: `${devices.length} active device(s)`,
      },
      {
        id: "second_factor",
        status: totp ? "pass" : "warn",
        detail: totp ? "TOTP enrolled" : "no TOTP on the account",
      },
      {
        id: "hardware_keys",
        status: devices.every((d) => d.enclave_backed) ? "pass" : "warn",
        detail: "device keys held in software are accepted for development",
      },
    ];
    return {
      identity_id: account.identity_id,
      profile_id: account.profile_id,
      evaluated_at: iso(this.now()),
      overall: checks.some((c) => c["status"] === "fail")
        ? "fail"
        : checks.some((c) => c["status"] === "warn")
          ? "warn"
          : "pass",
      checks,
      items: devices.map((d) => ({
        device_id: d.device_id,
        label: d.label,
        platform: d.platform,
        enclave_backed: d.enclave_backed,
        enrollment_assurance: d.enrollment_assurance,
        last_seen_at: d.last_seen_at,
      })),
    };
  }

  protected pluginView(account: Account, plugin: (typeof DEMO_PLUGINS)[number]): Obj {
    const stored = account.plugin_credentials[plugin.id] ?? {};
    const keys = Object.keys(stored).sort();
    return {
      id: plugin.id,
      name: plugin.name,
      description: plugin.description,
      configured: plugin.credential_fields.every((field) => keys.includes(field)),
      credential_fields: plugin.credential_fields,
      credential_keys: keys,
      tools: DEMO_TOOLS.filter((t) => t.plugin === plugin.id).map((t) => t.name),
    };
  }

  plugins(account: Account): Obj {
    return { items: DEMO_PLUGINS.map((p) => this.pluginView(account, p)) };
  }

  putCredentials(account: Account, pluginId: string, body: Obj): Obj {
    const plugin = DEMO_PLUGINS.find((p) => p.id === pluginId);
    if (!plugin) throw notFound(`plug-in ${pluginId}`);
    const credentials = asObject(body["credentials"], "credentials");
    if (Object.keys(credentials).length === 0) throw badRequest("invalid_request", "credentials must not be empty");
    if (typeof body["merge"] !== "boolean") throw badRequest("invalid_request", "merge must be a boolean");
    const saved = body["merge"] ? { ...(account.plugin_credentials[plugin.id] ?? {}) } : {};
    const setAt = iso(this.now());
    for (const name of Object.keys(credentials)) saved[name] = { set_at: setAt };
    account.plugin_credentials[plugin.id] = saved;
    this.persist();
    return { plugin_id: plugin.id, status: "saved", ...this.pluginView(account, plugin) };
  }

  activity(account: Account): Obj {
    const items = this.state.activity
      .filter((entry) => entry.identity_id === account.identity_id)
      .reverse()
      .map(({ identity_id: _omitted, ...entry }) => entry as unknown as Obj);
    return { items };
  }

  // ---- Policies ----------------------------------------------------------------

  protected policyView({ identity_id: _omitted, ...policy }: Policy): Obj {
    return policy as unknown as Obj;
  }

  policies(account: Account): Obj {
    return {
      items: this.state.policies.filter((p) => p.identity_id === account.identity_id).map((p) => this.policyView(p)),
    };
  }

  revokePolicy(account: Account, id: string): Obj {
    const index = this.state.policies.findIndex((p) => p.identity_id === account.identity_id && p.id === id);
    if (index < 0) throw notFound(`policy ${id}`);
    this.state.policies.splice(index, 1);
    this.persist();
    return { id, status: "revoked" };
  }

  remember(account: Account, body: Obj): Obj {
    const plugin = requireString(body, "plugin", { nonEmpty: true }).trim();
    const action = requireString(body, "action", { nonEmpty: true }).trim();
    const label = optionalString(body, "label")?.trim() || `${plugin} · ${action}`;
    const nonce = optionalString(body, "source_nonce")?.trim() || null;
    const existing = this.state.policies.find(
      (p) => p.identity_id === account.identity_id && p.pattern.plugin === plugin && p.pattern.action === action,
    );
    if (existing) {
      existing.enabled = true;
      this.persist();
      return { ...this.policyView(existing), status: "already_remembered" };
    }
    const source = nonce
      ? this.state.requests.find((r) => r.identity_id === account.identity_id && r.payload["nonce"] === nonce)
      : undefined;
    const policy: Policy = {
      id: randomToken("pol_", 9),
      identity_id: account.identity_id,
      label,
      pattern: { plugin, action },
      profile_id: account.profile_id,
      created_at: Math.floor(this.now() / 1000),
      enabled: true,
      source_nonce: nonce,
      source_request_id: source?.request_id ?? null,
    };
    this.state.policies.push(policy);
    this.persist();
    return { ...this.policyView(policy), status: "remembered" };
  }

  // ---- Connect recipe ------------------------------------------------------------

  connectRecipe(account: Account): Obj {
    const dir = resolve(this.options.connectDir);
    const target = (id: string, label: string, path: string, mergeKey: string, format: string): Obj => ({
      id,
      label,
      config_path: resolve(dir, path),
      merge_key: mergeKey,
      server_name: "kestrovan",
      format,
    });
    return {
      profile_id: account.profile_id,
      server_name: "kestrovan",
      entry: { type: "http", url: `${this.origin}/mcp` },
      clients: [
        target("demo-desktop", "Demo desktop assistant", "demo-desktop/mcp.json", "mcpServers", "json"),
        target("demo-editor", "Demo code editor", "demo-editor/settings.json", "servers", "json"),
        target("demo-cli", "Demo terminal agent", "demo-cli/config.toml", "mcp_servers", "toml"),
      ],
      note: `Development recipe: every target lives under ${dir}, so no real client configuration is touched.`,
    };
  }
}
