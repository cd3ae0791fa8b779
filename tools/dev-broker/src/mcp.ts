// A small MCP server over streamable HTTP at /mcp: JSON-RPC initialize,
// ping, tools/list and tools/call. A tool call becomes an approval request and
// its HTTP answer is held until a device decides it, the request times out, or
// a quiet grant or remembered policy allows it at once.
import { randomBytes } from "node:crypto";
import type { Broker } from "./broker.js";
import type { Json } from "./canonical.js";
import { DEMO_TOOLS, findTool, paramsPreview } from "./demo.js";
import { ApiError } from "./errors.js";
import { DEFAULT_KEEPALIVE_MS } from "./events.js";
import type { ApprovalRequest } from "./model.js";
import { type Exchange, sendJson } from "./respond.js";

// Newest first: an initialize that asks for another version gets the newest.
const SUPPORTED_VERSIONS = ["2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"];
// What a request after initialize without the version header is taken to speak.
const VERSION_WITHOUT_HEADER = "2025-03-26";

type Obj = { [key: string]: Json };

interface Session {
  identity_id: string;
  protocol_version: string;
  /** The client's `clientInfo` as "name version", shown to the approver. */
  client: string;
}

/** "name version" from an initialize's `clientInfo`, or "" when it names nothing. */
function clientName(info: Json | undefined): string {
  if (typeof info !== "object" || info === null || Array.isArray(info)) return "";
  const part = (v: Json | undefined) => (typeof v === "string" ? v.trim() : "");
  return [part(info["name"]), part(info["version"])].filter(Boolean).join(" ");
}

export class McpSessions {
  readonly sessions = new Map<string, Session>();
}

class RpcError extends Error {
  constructor(
    readonly code: number,
    message: string,
    readonly httpStatus = 200,
  ) {
    super(message);
  }
}

function rpcError(id: Json, code: number, message: string): Obj {
  return { jsonrpc: "2.0", id, error: { code, message } };
}

function toolResult(text: string, isError: boolean): Obj {
  return { content: [{ type: "text", text }], isError };
}

function outcomeResult(request: ApprovalRequest, okText: string, timeoutSeconds: number): Obj {
  switch (request.status) {
    case "approved":
      return toolResult(okText, false);
    case "auto_allowed":
      return toolResult(`${okText} Allowed by quiet grant ${request.grant_id}.`, false);
    case "policy_allowed":
      return toolResult(`${okText} Allowed by remembered policy ${request.policy_id}.`, false);
    case "denied":
      return toolResult(`Request ${request.request_id} was denied on an approval device; the call was not run.`, true);
    case "timeout":
      return toolResult(`No verdict for ${request.request_id} within ${timeoutSeconds} s; the call was not run.`, true);
    default:
      return toolResult(`Request ${request.request_id} ended (${request.status}); the call was not run.`, true);
  }
}

export async function handleMcp(broker: Broker, mcp: McpSessions, x: Exchange): Promise<void> {
  const { req, res } = x;
  const sessionHeader = req.headers["mcp-session-id"];
  const sessionId = typeof sessionHeader === "string" ? sessionHeader : undefined;

  if (req.method === "GET") {
    // No server-initiated stream: everything is answered on the POST that asked.
    throw new ApiError(405, "method_not_allowed", "this server sends no stream on GET", { allow: "POST, DELETE" });
  }
  if (req.method === "DELETE") {
    if (sessionId === undefined || !mcp.sessions.delete(sessionId))
      throw new ApiError(404, "not_found", "unknown session");
    res.writeHead(204).end();
    return;
  }

  // With a token an MCP client acts for the token's owner; without one, for the
  // account its session was opened for, else the demo account.
  const session = sessionId === undefined ? undefined : mcp.sessions.get(sessionId);
  const account =
    x.bearer() !== undefined
      ? broker.userForToken(x.bearer()).account
      : ((session && broker.accountById(session.identity_id)) ?? broker.defaultAccount());

  let message: Json;
  try {
    message = JSON.parse((await x.body()).toString("utf8")) as Json;
  } catch {
    return sendJson(res, 400, rpcError(null, -32700, "parse error"));
  }
  if (Array.isArray(message)) return sendJson(res, 400, rpcError(null, -32600, "batches are not supported"));
  if (typeof message !== "object" || message === null || message["jsonrpc"] !== "2.0") {
    return sendJson(res, 400, rpcError(null, -32600, "not a JSON-RPC 2.0 message"));
  }
  const id = message["id"];
  const method = message["method"];
  // Notifications and the client's own responses need no answer.
  if (typeof method !== "string" || id === undefined) {
    res.writeHead(202).end();
    return;
  }
  if (method !== "initialize" && sessionId !== undefined && !mcp.sessions.has(sessionId)) {
    return sendJson(res, 404, rpcError(id, -32001, "unknown or expired session; initialize again"));
  }
  // After initialize the client names the negotiated version in a header.
  if (method !== "initialize") {
    const header = req.headers["mcp-protocol-version"];
    const version = typeof header === "string" ? header : VERSION_WITHOUT_HEADER;
    if (!SUPPORTED_VERSIONS.includes(version)) {
      return sendJson(res, 400, rpcError(id, -32600, `unsupported MCP-Protocol-Version: ${version}`));
    }
  }
  const params = (
    typeof message["params"] === "object" && message["params"] !== null && !Array.isArray(message["params"])
      ? message["params"]
      : {}
  ) as Obj;

  try {
    switch (method) {
      case "initialize": {
        const asked = params["protocolVersion"];
        const version =
          typeof asked === "string" && SUPPORTED_VERSIONS.includes(asked) ? asked : SUPPORTED_VERSIONS[0]!;
        const newId = randomBytes(16).toString("hex");
        mcp.sessions.set(newId, {
          identity_id: account.identity_id,
          protocol_version: version,
          client: clientName(params["clientInfo"]),
        });
        return sendJson(
          res,
          200,
          {
            jsonrpc: "2.0",
            id,
            result: {
              protocolVersion: version,
              capabilities: { tools: { listChanged: false } },
              serverInfo: { name: "kestrovan-dev-broker", version: "0.1.1" },
              instructions:
                "Kestrovan development broker: every tool call waits for a verdict from an enrolled Kestrovan device.",
            },
          },
          { "mcp-session-id": newId },
        );
      }
      case "ping":
        return sendJson(res, 200, { jsonrpc: "2.0", id, result: {} });
      case "tools/list":
        return sendJson(res, 200, {
          jsonrpc: "2.0",
          id,
          result: {
            tools: DEMO_TOOLS.map((t) => ({
              name: t.name,
              title: `${t.plugin} · ${t.action}`,
              description: `${t.description} Needs approval on a Kestrovan device.`,
              inputSchema: t.inputSchema,
            })),
          },
        });
      case "tools/call":
        return await callTool(broker, x, id, params, account.identity_id, session?.client ?? "");
      default:
        throw new RpcError(-32601, `method not found: ${method}`);
    }
  } catch (error) {
    if (error instanceof RpcError) return sendJson(res, error.httpStatus, rpcError(id, error.code, error.message));
    throw error;
  }
}

async function callTool(
  broker: Broker,
  x: Exchange,
  id: Json,
  params: Obj,
  identity: string,
  client: string,
): Promise<void> {
  const { req, res } = x;
  const name = params["name"];
  const tool = typeof name === "string" ? findTool(name) : undefined;
  if (!tool) throw new RpcError(-32602, `unknown tool: ${String(name)}`);
  const rawArgs = params["arguments"] ?? {};
  if (typeof rawArgs !== "object" || rawArgs === null || Array.isArray(rawArgs)) {
    throw new RpcError(-32602, "arguments must be an object");
  }
  const args = rawArgs as Obj;
  const required = (tool.inputSchema["required"] ?? []) as string[];
  const missing = required.filter((key) => typeof args[key] !== "string");
  if (missing.length > 0) throw new RpcError(-32602, `missing string argument(s): ${missing.join(", ")}`);

  const account = broker.accountById(identity) ?? broker.defaultAccount();
  const { request } = broker.queueRequest(
    account,
    {
      plugin: tool.plugin,
      action: tool.action,
      summary: tool.summary(args),
      risk_label: tool.risk_label,
      risk_class: tool.risk_class,
      params_preview: paramsPreview(args),
      target: tool.target(args),
      requested_by: client,
    },
    "mcp",
  );
  const timeout = broker.options.approvalTimeoutSeconds;
  const answer = (decided: ApprovalRequest): Obj => ({
    jsonrpc: "2.0",
    id,
    result: outcomeResult(decided, tool.result(args), timeout),
  });

  const accept = String(req.headers.accept ?? "");
  const stream = accept.includes("text/event-stream");
  let keepalive: NodeJS.Timeout | undefined;
  if (stream && request.status === "pending") {
    res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-store", connection: "keep-alive" });
    res.write(`: waiting for approval of ${request.request_id}\n\n`);
    // A client that asked for progress hears some on every beat, so one that
    // restarts its time-out on progress keeps waiting for the person.
    const meta = params["_meta"];
    const token = typeof meta === "object" && meta !== null && !Array.isArray(meta) ? meta["progressToken"] : undefined;
    const progressToken = typeof token === "string" || typeof token === "number" ? token : undefined;
    let beats = 0;
    keepalive = setInterval(() => {
      if (progressToken === undefined) return void res.write(": still waiting\n\n");
      const note = {
        jsonrpc: "2.0",
        method: "notifications/progress",
        params: { progressToken, progress: ++beats, message: `waiting for approval of ${request.request_id}` },
      };
      res.write(`event: message\ndata: ${JSON.stringify(note)}\n\n`);
    }, broker.options.keepaliveMs ?? DEFAULT_KEEPALIVE_MS);
  }
  await new Promise<void>((done) => {
    let unsubscribe = () => {};
    const onClose = () => {
      // The client gave up before a verdict: the request must not linger in the queue.
      if (!res.writableEnded) {
        unsubscribe();
        broker.cancelRequest(request.request_id);
        if (keepalive) clearInterval(keepalive);
        done();
      }
    };
    res.on("close", onClose);
    unsubscribe = broker.onDecided(request.request_id, (decided) => {
      if (keepalive) clearInterval(keepalive);
      res.off("close", onClose);
      if (decided.status === "cancelled") {
        res.destroy();
      } else if (res.headersSent) {
        res.end(`event: message\ndata: ${JSON.stringify(answer(decided))}\n\n`);
      } else {
        sendJson(res, 200, answer(decided));
      }
      done();
    });
  });
}
