// Sign-in over OAuth: the authorization page with its sign-in form, and the
// token endpoint that trades a code for a user-plane token.
import { checkPassword, matchTotp, randomToken, s256, safeEqual, sha256B64url } from "./crypto.js";
import { ApiError } from "./errors.js";
import { type UserToken } from "./model.js";
import { BrokerCore } from "./broker_core.js";

export const CLIENT_ID = "kestrovan-desktop";

const CODE_TTL_MS = 60_000;
const AUTHORIZATION_TTL_MS = 10 * 60_000;
const MAX_SIGN_IN_ATTEMPTS = 10;
const USER_TOKEN_TTL_S = 24 * 3600;

export interface TokenResponse {
  access_token: string;
  token_type: string;
  expires_in: number;
  scope: string;
}

/** A sign-in started at the authorization page and not yet finished. */
export interface Authorization {
  id: string;
  redirect_uri: string;
  code_challenge: string;
  resource: string;
  scope: string;
  state: string | null;
  expires_ms: number;
  attempts: number;
}

interface AuthorizationCode {
  code_sha256: string;
  identity_id: string;
  redirect_uri: string;
  code_challenge: string;
  resource: string;
  scope: string;
  expires_ms: number;
  used: boolean;
  token_sha256: string | null;
}

export type AuthorizeCheck =
  | { kind: "ok"; authorization: Authorization }
  /** The client or its redirect cannot be trusted: show an error page, never redirect. */
  | { kind: "page"; message: string }
  /** The redirect is trusted: report the problem to the client there. */
  | { kind: "redirect"; location: string };

export type SignInResult =
  | { kind: "redirect"; location: string }
  | { kind: "form"; authorization: Authorization; message: string; email: string; status: number }
  | { kind: "page"; message: string };

function isLoopbackRedirect(text: string): boolean {
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return false;
  }
  return (
    url.protocol === "http:" &&
    url.hostname === "127.0.0.1" &&
    url.port !== "" &&
    url.username === "" &&
    url.password === "" &&
    url.hash === "" &&
    // Only what URL parsing keeps unchanged: no backslashes or other rewritten forms.
    text.startsWith(`http://127.0.0.1:${url.port}/`)
  );
}

function withQuery(base: string, pairs: [string, string | null][]): string {
  const url = new URL(base);
  for (const [key, value] of pairs) if (value !== null) url.searchParams.append(key, value);
  return url.toString();
}

export class OAuthBroker extends BrokerCore {
  protected readonly authorizations = new Map<string, Authorization>();
  protected readonly codes = new Map<string, AuthorizationCode>();

  // ---- OAuth: authorization page --------------------------------------------

  /** Checks an authorization request and remembers it for the sign-in form. */
  checkAuthorize(query: URLSearchParams): AuthorizeCheck {
    const one = (key: string): string | null => {
      const values = query.getAll(key);
      return values.length === 1 ? values[0]! : null;
    };
    const clientId = one("client_id");
    const redirectUri = one("redirect_uri");
    if (clientId !== CLIENT_ID) return { kind: "page", message: "Unknown or missing client_id." };
    if (redirectUri === null || !isLoopbackRedirect(redirectUri)) {
      return { kind: "page", message: "redirect_uri must be a loopback address http://127.0.0.1:PORT/…" };
    }
    const state = one("state");
    const fail = (error: string, description: string): AuthorizeCheck => ({
      kind: "redirect",
      location: withQuery(redirectUri, [
        ["error", error],
        ["error_description", description],
        ["state", state],
      ]),
    });
    if (one("response_type") !== "code") return fail("unsupported_response_type", "response_type must be code");
    const challenge = one("code_challenge");
    if (one("code_challenge_method") !== "S256") return fail("invalid_request", "code_challenge_method must be S256");
    if (challenge === null || !/^[A-Za-z0-9_-]{43}$/.test(challenge)) {
      return fail("invalid_request", "code_challenge must be an S256 challenge");
    }
    const resource = one("resource");
    if (resource === null || !this.origins.some((origin) => resource === `${origin}/user`)) {
      return fail("invalid_target", `resource must be ${this.origin}/user`);
    }
    const authorization: Authorization = {
      id: randomToken("", 24),
      redirect_uri: redirectUri,
      code_challenge: challenge,
      resource,
      scope: one("scope") ?? "",
      state,
      expires_ms: this.now() + AUTHORIZATION_TTL_MS,
      attempts: 0,
    };
    this.dropExpiredAuthorizations();
    this.authorizations.set(authorization.id, authorization);
    return { kind: "ok", authorization };
  }

  protected dropExpiredAuthorizations(): void {
    const now = this.now();
    for (const [id, authorization] of this.authorizations) {
      if (authorization.expires_ms <= now) this.authorizations.delete(id);
    }
    for (const [key, code] of this.codes) {
      // Used codes are kept a while longer so that a replay can still be recognised.
      if (code.expires_ms + AUTHORIZATION_TTL_MS <= now) this.codes.delete(key);
    }
  }

  protected liveAuthorization(id: string): Authorization | undefined {
    const authorization = this.authorizations.get(id);
    if (!authorization || authorization.expires_ms <= this.now()) return undefined;
    return authorization;
  }

  /** The sign-in form was submitted with Cancel. */
  cancelSignIn(id: string): SignInResult {
    const authorization = this.liveAuthorization(id);
    if (!authorization)
      return { kind: "page", message: "This sign-in has expired. Start again from Kestrovan Desktop." };
    this.authorizations.delete(id);
    return {
      kind: "redirect",
      location: withQuery(authorization.redirect_uri, [
        ["error", "access_denied"],
        ["error_description", "User cancelled"],
        ["state", authorization.state],
      ]),
    };
  }

  /** The sign-in form was submitted with Sign in. */
  signIn(id: string, email: string, password: string, totp: string): SignInResult {
    const authorization = this.liveAuthorization(id);
    if (!authorization)
      return { kind: "page", message: "This sign-in has expired. Start again from Kestrovan Desktop." };
    authorization.attempts += 1;
    if (authorization.attempts > MAX_SIGN_IN_ATTEMPTS) {
      this.authorizations.delete(id);
      return { kind: "page", message: "Too many attempts. Start the sign-in again from Kestrovan Desktop." };
    }
    const form = (message: string, status: number): SignInResult => ({
      kind: "form",
      authorization,
      message,
      email,
      status,
    });
    const account = this.accountByEmail(email);
    const passwordOk = checkPassword(password, account?.password_hash ?? this.dummyPasswordHash);
    if (!account || !passwordOk) return form("Wrong e-mail or password.", 401);
    if (account.totp_secret !== null) {
      const code = totp.replace(/\s/g, "");
      if (code === "") return form("Enter the 6-digit code from your authenticator app.", 401);
      const step = matchTotp(account.totp_secret, code, Math.floor(this.now() / 1000));
      if (step === undefined || (account.totp_last_step !== null && step <= account.totp_last_step)) {
        return form("Wrong or already used two-factor code.", 401);
      }
      account.totp_last_step = step;
      this.persist();
    }
    this.authorizations.delete(id);
    const code = randomToken("", 32);
    this.codes.set(sha256B64url(code), {
      code_sha256: sha256B64url(code),
      identity_id: account.identity_id,
      redirect_uri: authorization.redirect_uri,
      code_challenge: authorization.code_challenge,
      resource: authorization.resource,
      scope: authorization.scope,
      expires_ms: this.now() + CODE_TTL_MS,
      used: false,
      token_sha256: null,
    });
    return {
      kind: "redirect",
      location: withQuery(authorization.redirect_uri, [
        ["code", code],
        ["state", authorization.state],
      ]),
    };
  }

  // ---- OAuth: token endpoint ---------------------------------------------------

  /** Exchanges an authorization code for a user-plane token; refusals are 400 with an OAuth error code. */
  exchangeCode(form: URLSearchParams): TokenResponse {
    const oauthError = (code: string, description: string) =>
      new ApiError(400, code, description, { error_description: description });
    const one = (key: string): string => {
      const values = form.getAll(key);
      if (values.length !== 1) throw oauthError("invalid_request", `${key} must be given exactly once`);
      return values[0]!;
    };
    if (one("grant_type") !== "authorization_code") {
      throw oauthError("unsupported_grant_type", "grant_type must be authorization_code");
    }
    if (one("client_id") !== CLIENT_ID) throw oauthError("invalid_client", "unknown client_id");
    const code = one("code");
    const redirectUri = one("redirect_uri");
    const verifier = one("code_verifier");
    this.dropExpiredAuthorizations();
    const record = this.codes.get(sha256B64url(code));
    if (!record) throw oauthError("invalid_grant", "unknown or expired authorization code");
    if (record.used) {
      // A code presented twice may have been stolen: withdraw what it bought.
      const token = this.state.user_tokens.find((t) => t.token_sha256 === record.token_sha256);
      if (token && !token.revoked) {
        token.revoked = true;
        this.persist();
      }
      throw oauthError("invalid_grant", "authorization code was already used");
    }
    // Any redemption attempt uses the code up, so a verifier cannot be guessed over several tries.
    record.used = true;
    if (record.expires_ms <= this.now()) throw oauthError("invalid_grant", "authorization code expired");
    if (redirectUri !== record.redirect_uri) throw oauthError("invalid_grant", "redirect_uri does not match");
    if (!/^[A-Za-z0-9._~-]{43,128}$/.test(verifier) || !safeEqual(s256(verifier), record.code_challenge)) {
      throw oauthError("invalid_grant", "code_verifier does not match the code challenge");
    }
    const accessToken = randomToken("kvu_");
    const token: UserToken = {
      token_sha256: sha256B64url(accessToken),
      identity_id: record.identity_id,
      audience: record.resource,
      scope: record.scope,
      expires_ms: this.now() + USER_TOKEN_TTL_S * 1000,
      code_sha256: record.code_sha256,
      revoked: false,
    };
    record.token_sha256 = token.token_sha256;
    this.state.user_tokens = this.state.user_tokens.filter((t) => t.expires_ms > this.now() && !t.revoked);
    this.state.user_tokens.push(token);
    this.persist();
    return { access_token: accessToken, token_type: "Bearer", expires_in: USER_TOKEN_TTL_S, scope: record.scope };
  }
}
