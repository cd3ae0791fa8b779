// HTTP front of the broker: request parsing, the route table, bearer tokens,
// JSON and HTML answers. Binds the IPv4 loopback address only.
import { type IncomingMessage, type Server, type ServerResponse, createServer } from "node:http";
import type { AddressInfo } from "node:net";
import { type Broker, type RequestFields } from "./broker.js";
import type { Json } from "./canonical.js";
import { ApiError, asObject, badRequest, optionalString } from "./errors.js";
import { openPendingStream, wantsEventStream } from "./events.js";
import { handleMcp, McpSessions } from "./mcp.js";
import { type Exchange, sendJson } from "./respond.js";
import { devPage, errorPage, signInPage } from "./pages.js";

const MAX_BODY_BYTES = 1024 * 1024;

type Handler = (x: Exchange) => Promise<void> | void;

interface Route {
  method: string;
  path: string[];
  handler: Handler;
}

const PAGE_HEADERS = {
  "content-type": "text/html; charset=utf-8",
  "cache-control": "no-store",
  // The sign-in form posts to this origin and is then redirected to the app's loopback listener.
  "content-security-policy":
    "default-src 'none'; style-src 'unsafe-inline'; form-action 'self' http://127.0.0.1:*; frame-ancestors 'none'; base-uri 'none'",
  "x-frame-options": "DENY",
  "x-content-type-options": "nosniff",
  // The code travels in the redirect; no referrer may carry this page's address elsewhere.
  "referrer-policy": "same-origin",
};

function sendHtml(res: ServerResponse, status: number, html: string): void {
  res.writeHead(status, { ...PAGE_HEADERS, "content-length": Buffer.byteLength(html) });
  res.end(html);
}

function redirect(res: ServerResponse, location: string): void {
  res.writeHead(303, { location, "cache-control": "no-store", "referrer-policy": "same-origin", "content-length": 0 });
  res.end();
}

function isLoopbackPeer(req: IncomingMessage): boolean {
  const address = req.socket.remoteAddress ?? "";
  return address === "127.0.0.1" || address === "::ffff:127.0.0.1" || address === "::1";
}

async function readBody(req: IncomingMessage): Promise<Buffer> {
  const chunks: Buffer[] = [];
  let size = 0;
  for await (const chunk of req) {
    size += (chunk as Buffer).length;
    if (size > MAX_BODY_BYTES) throw new ApiError(413, "body_too_large", "request body exceeds 1 MiB");
    chunks.push(chunk as Buffer);
  }
  return Buffer.concat(chunks);
}

function parseJson(bytes: Buffer): Json {
  if (bytes.length === 0) throw badRequest("invalid_json", "a JSON body is required");
  try {
    return JSON.parse(bytes.toString("utf8")) as Json;
  } catch (error) {
    throw badRequest("invalid_json", `body is not JSON: ${(error as Error).message}`);
  }
}

function formOf(x: Exchange, bytes: Buffer): URLSearchParams {
  const type = (x.req.headers["content-type"] ?? "").split(";")[0]!.trim().toLowerCase();
  if (type !== "application/x-www-form-urlencoded") {
    throw badRequest("invalid_request", "body must be application/x-www-form-urlencoded");
  }
  return new URLSearchParams(bytes.toString("utf8"));
}

function requireJsonContent(x: Exchange): void {
  const type = (x.req.headers["content-type"] ?? "").split(";")[0]!.trim().toLowerCase();
  if (type !== "application/json") {
    throw new ApiError(415, "unsupported_media_type", "body must be application/json");
  }
}

function requireLoopback(x: Exchange): void {
  if (!isLoopbackPeer(x.req))
    throw new ApiError(403, "loopback_only", "development endpoints answer loopback peers only");
}

/** Reads the optional request fields of POST /dev/requests and of the /dev form. */
function requestFields(
  get: (key: string) => string | undefined,
  ttl: number | undefined,
  requestedBy: string,
): RequestFields {
  return {
    plugin: get("plugin"),
    action: get("action"),
    summary: get("summary"),
    risk_label: get("risk_label"),
    risk_class: get("risk_class"),
    params_preview: get("params_preview"),
    target: get("target"),
    ttl_seconds: ttl,
    requested_by: get("requested_by") ?? requestedBy,
  };
}

export function buildRoutes(broker: Broker, mcp: McpSessions): Route[] {
  const routes: Route[] = [];
  const add = (method: string, path: string, handler: Handler) =>
    routes.push({ method, path: path.split("/").filter(Boolean), handler });

  const user = (x: Exchange) => broker.userForToken(x.bearer());
  const userJson = (
    method: string,
    path: string,
    run: (x: Exchange, u: ReturnType<typeof user>) => Json | Promise<Json>,
  ) =>
    add(method, path, async (x) => {
      const u = user(x);
      sendJson(x.res, 200, await run(x, u));
    });
  const bodyObject = async (x: Exchange) => asObject(await x.json(), "body");

  // ---- OAuth ----
  add("GET", "/oauth/authorize", (x) => {
    const check = broker.checkAuthorize(x.url.searchParams);
    if (check.kind === "page") return sendHtml(x.res, 400, errorPage(check.message));
    if (check.kind === "redirect") return redirect(x.res, check.location);
    sendHtml(
      x.res,
      200,
      signInPage({
        authorizationId: check.authorization.id,
        redirectHost: new URL(check.authorization.redirect_uri).host,
        email: "",
        message: null,
        askTotp: broker.anyAccountHasTotp(),
      }),
    );
  });
  add("POST", "/oauth/authorize", async (x) => {
    const form = formOf(x, await x.body());
    const id = form.get("authorization") ?? "";
    const result =
      form.get("action") === "cancel"
        ? broker.cancelSignIn(id)
        : broker.signIn(id, form.get("email") ?? "", form.get("password") ?? "", form.get("totp") ?? "");
    if (result.kind === "redirect") return redirect(x.res, result.location);
    if (result.kind === "page") return sendHtml(x.res, 400, errorPage(result.message));
    sendHtml(
      x.res,
      result.status,
      signInPage({
        authorizationId: result.authorization.id,
        redirectHost: new URL(result.authorization.redirect_uri).host,
        email: result.email,
        message: result.message,
        askTotp: broker.anyAccountHasTotp() || broker.accountHasTotp(result.email),
      }),
    );
  });
  add("POST", "/oauth/token", async (x) => {
    const form = formOf(x, await x.body());
    sendJson(x.res, 200, { ...broker.exchangeCode(form) }, { pragma: "no-cache" });
  });

  // ---- User plane ----
  userJson("GET", "/v1/user/session", (_x, u) => broker.session(u.account, u.token));
  userJson("POST", "/v1/user/devices/enroll", async (x, u) => broker.enroll(u.account, await bodyObject(x)));
  userJson("GET", "/v1/user/me", (_x, u) => broker.me(u.account));
  userJson("PATCH", "/v1/user/me", async (x, u) => broker.patchMe(u.account, await bodyObject(x)));
  userJson("POST", "/v1/user/me/password", async (x, u) => broker.changePassword(u.account, await bodyObject(x)));
  userJson("POST", "/v1/user/me/totp/enroll", (_x, u) => broker.enrollTotp(u.account));
  userJson("POST", "/v1/user/me/totp/reset", (_x, u) => broker.resetTotp(u.account));
  userJson("POST", "/v1/user/me/passkey/clear", (_x, u) => broker.clearPasskey(u.account));
  userJson("GET", "/v1/user/devices", (_x, u) => broker.devices(u.account));
  userJson("DELETE", "/v1/user/devices/:id", (x, u) => broker.revokeDevice(u.account, x.params[0]!));
  userJson("POST", "/v1/user/devices/:id/smoke-test", (x, u) => broker.smokeTest(u.account, x.params[0]!));
  userJson("GET", "/v1/user/posture", (_x, u) => broker.posture(u.account));
  userJson("GET", "/v1/user/activity", (_x, u) => broker.activity(u.account));
  userJson("GET", "/v1/user/plugins", (_x, u) => broker.plugins(u.account));
  userJson("PUT", "/v1/user/plugins/:id/credentials", async (x, u) =>
    broker.putCredentials(u.account, x.params[0]!, await bodyObject(x)),
  );
  userJson("GET", "/v1/user/policies", (_x, u) => broker.policies(u.account));
  userJson("DELETE", "/v1/user/policies/:id", (x, u) => broker.revokePolicy(u.account, x.params[0]!));
  userJson("POST", "/v1/user/policies/remember", async (x, u) => broker.remember(u.account, await bodyObject(x)));
  userJson("GET", "/v1/user/connect/recipe", (_x, u) => broker.connectRecipe(u.account));

  // ---- Device plane ----
  add("GET", "/v1/app/pending", (x) => {
    const device = broker.deviceForToken(x.bearer());
    if (wantsEventStream(broker, x)) return openPendingStream(broker, x, device, x.bearer()!);
    sendJson(x.res, 200, broker.pending(device));
  });
  add("POST", "/v1/app/verdicts", async (x) => {
    const device = broker.deviceForToken(x.bearer());
    sendJson(x.res, 200, broker.verdict(device, await x.json()));
  });
  add("POST", "/v1/app/grants", async (x) => {
    const device = broker.deviceForToken(x.bearer());
    sendJson(x.res, 200, broker.grant(device, await x.json()));
  });

  // ---- MCP ----
  for (const method of ["POST", "GET", "DELETE"]) add(method, "/mcp", (x) => handleMcp(broker, mcp, x));

  // ---- Development helpers (loopback only) ----
  add("GET", "/", (x) => redirect(x.res, "/dev"));
  add("GET", "/dev", (x) => {
    requireLoopback(x);
    sendHtml(
      x.res,
      200,
      devPage({
        origin: broker.origin,
        queued: x.url.searchParams.get("queued"),
        error: null,
        requests: broker.recentRequests(20),
      }),
    );
  });
  add("POST", "/dev", async (x) => {
    requireLoopback(x);
    // A form post from a page of another origin must not queue anything.
    const origin = x.req.headers.origin;
    if (origin === undefined || !broker.isOwnOrigin(origin)) {
      throw new ApiError(403, "foreign_origin", "the /dev form only accepts posts from its own page");
    }
    const form = formOf(x, await x.body());
    const fields = requestFields((k) => form.get(k) ?? undefined, undefined, "dev page");
    const { request } = broker.queueRequest(broker.defaultAccount(), fields, "dev");
    redirect(x.res, `/dev?queued=${encodeURIComponent(request.request_id)}`);
  });
  add("POST", "/dev/requests", async (x) => {
    requireLoopback(x);
    const bytes = await x.body();
    const body = bytes.length === 0 ? {} : asObject(parseJson(bytes), "body");
    const ttl = body["ttl_seconds"];
    if (ttl !== undefined && (typeof ttl !== "number" || !Number.isSafeInteger(ttl) || ttl < 1)) {
      throw badRequest("invalid_request", "ttl_seconds must be a positive integer");
    }
    const email = optionalString(body, "email");
    const account = email === undefined ? broker.defaultAccount() : broker.accountByEmailOrThrow(email);
    const fields = requestFields((k) => optionalString(body, k), ttl as number | undefined, "curl");
    const { request } = broker.queueRequest(account, fields, "dev");
    sendJson(x.res, 200, {
      request_id: request.request_id,
      status: request.status,
      payload_hash: request.payload_hash,
      payload: request.payload,
      identity_id: request.identity_id,
      grant_id: request.grant_id,
      policy_id: request.policy_id,
    });
  });
  add("GET", "/dev/state", (x) => {
    requireLoopback(x);
    sendJson(x.res, 200, broker.devState());
  });
  add("POST", "/dev/accounts", async (x) => {
    requireLoopback(x);
    requireJsonContent(x);
    sendJson(x.res, 200, broker.createAccount(await bodyObject(x)));
  });
  return routes;
}

function match(routes: Route[], segments: string[]): { found: Route[]; params: string[] } {
  const found: Route[] = [];
  let params: string[] = [];
  for (const route of routes) {
    if (route.path.length !== segments.length) continue;
    const values: string[] = [];
    if (route.path.every((part, i) => (part === ":id" ? (values.push(segments[i]!), true) : part === segments[i]))) {
      found.push(route);
      params = values;
    }
  }
  return { found, params };
}

export interface ServerOptions {
  logRequests: boolean;
}

export function createBrokerServer(broker: Broker, options: ServerOptions): { server: Server; mcp: McpSessions } {
  const mcp = new McpSessions();
  const routes = buildRoutes(broker, mcp);
  const server = createServer((req, res) => {
    void serve(req, res).catch((error: unknown) => {
      // Never echo request content here: bodies may carry passwords or tokens.
      process.stderr.write(
        `dev-broker: internal error on ${req.method} ${(req.url ?? "").split("?")[0]}: ${String(error)}\n`,
      );
      if (!res.headersSent) sendJson(res, 500, { error: "internal_error", message: "internal error" });
      else res.destroy();
    });
  });

  async function serve(req: IncomingMessage, res: ServerResponse): Promise<void> {
    if (options.logRequests) {
      res.on("finish", () =>
        process.stdout.write(`${req.method} ${(req.url ?? "").split("?")[0]} ${res.statusCode}\n`),
      );
    }
    try {
      // A browser page of another site could reach this loopback server through a
      // name that resolves to 127.0.0.1; only the broker's own host names are served.
      const host = req.headers.host;
      if (host === undefined || !broker.isOwnOrigin(`http://${host}`)) {
        throw new ApiError(421, "wrong_host", "unknown Host; use the broker's origin");
      }
      const origin = req.headers.origin;
      if (origin !== undefined && !broker.isOwnOrigin(origin)) {
        throw new ApiError(403, "foreign_origin", "requests from other web origins are refused");
      }
      const url = new URL(req.url ?? "/", broker.origin);
      let segments: string[];
      try {
        segments = url.pathname.split("/").filter(Boolean).map(decodeURIComponent);
      } catch {
        throw badRequest("invalid_path", "path holds an invalid percent-escape");
      }
      const { found, params } = match(routes, segments);
      const route = found.find((r) => r.method === req.method);
      if (!route) {
        if (found.length > 0) {
          throw new ApiError(405, "method_not_allowed", `${req.method} is not allowed here`, {
            allow: found.map((r) => r.method).join(", "),
          });
        }
        throw new ApiError(404, "not_found", `no endpoint ${url.pathname}`);
      }
      let cached: Buffer | undefined;
      const exchange: Exchange = {
        req,
        res,
        url,
        params,
        body: async () => (cached ??= await readBody(req)),
        json: async () => parseJson((cached ??= await readBody(req))),
        bearer: () => {
          const header = req.headers.authorization ?? "";
          const m = /^Bearer\s+(\S+)\s*$/i.exec(header);
          return m ? m[1] : undefined;
        },
      };
      await route.handler(exchange);
    } catch (error) {
      if (!(error instanceof ApiError)) throw error;
      const headers: Record<string, string> = {};
      if (error.status === 401) headers["www-authenticate"] = 'Bearer realm="kestrovan-dev"';
      if (error.status === 405) headers["allow"] = String(error.extra["allow"]);
      if (!res.headersSent) sendJson(res, error.status, error.body(), headers);
    }
  }

  return { server, mcp };
}

/** Listens on 127.0.0.1 (port 0 picks a free one) and returns the bound port. */
export function listen(server: Server, port: number): Promise<number> {
  return new Promise((resolvePort, reject) => {
    server.once("error", reject);
    server.listen(port, "127.0.0.1", () => {
      server.off("error", reject);
      resolvePort((server.address() as AddressInfo).port);
    });
  });
}
