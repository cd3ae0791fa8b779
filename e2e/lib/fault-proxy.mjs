// A loopback HTTP proxy in front of the development broker that a test can
// make misbehave the way a real network and a real broker's front do: hold a
// request for a while or until the test lets it go, refuse connections, cut an answer in the middle of its body,
// answer 502 with an HTML page or 401, or forward a request and then close
// without answering (the answer is lost, the broker acted on it).
//
// An event stream (a request that accepts text/event-stream) is piped through
// as it arrives, unless a stream fault says otherwise: "buffer" keeps every
// byte back as a buffering proxy does, "drop" passes what the broker sends
// first and then goes silent without closing (a connection lost without a
// FIN), "close" passes the first bytes and then ends the answer. Other faults
// leave stream requests alone, and stream faults leave other requests alone.
//
// The app is signed in against the proxy's origin. The broker only serves its
// own host names and checks the OAuth resource against them, so the proxy
// sends the broker's origin in Host, Origin, the address and the sign-in forms,
// and its own back in redirects.

import http from "node:http";
import net from "node:net";

const HTML_502 = `<!DOCTYPE html>
<html><head><title>502 Bad Gateway</title></head>
<body><center><h1>502 Bad Gateway</h1></center><hr><center>front/1.24</center></body></html>
`;

/** Faults that only event streams meet. */
const STREAM_ACTIONS = new Set(["buffer", "drop", "close"]);

const isStream = (req) => /text\/event-stream/i.test(String(req.headers.accept ?? ""));

/** What each fault does to the request `req` with response `res`; `forward` runs it at the broker. */
const ACTIONS = {
  pipe: (x) => x.pipe(() => {}),
  buffer: (x) => x.pipe(() => "hold"),
  // After the first piece (the broker primes the stream at once), nothing more.
  drop: (x) => x.pipe((n) => (n > 1 ? "hold" : undefined)),
  close: (x) => x.pipe((n) => (n > 1 ? "end" : undefined)),
  pass: (x) => x.forward(),
  async delay(x, { ms }) {
    await x.hold(ms);
    if (!x.closed()) await x.forward();
  },
  async hold(x) {
    // Until `release()` or the client goes; then forwarded if the client is still there.
    await x.hold(Infinity);
    if (!x.closed()) await x.forward();
  },
  status502(x) {
    x.res.writeHead(502, { "content-type": "text/html", "content-length": Buffer.byteLength(HTML_502) });
    x.res.end(HTML_502);
  },
  status401(x) {
    const body = JSON.stringify({ error: "unauthorized", message: "device token revoked" });
    x.res.writeHead(401, { "content-type": "application/json", "www-authenticate": 'Bearer realm="kestrovan-dev"' });
    x.res.end(body);
  },
  async reset(x) {
    // The broker's status and headers, half of its body, then a reset.
    const answer = await x.forwardQuietly();
    const headers = { ...answer.headers, "content-length": String(answer.body.length) };
    delete headers["transfer-encoding"];
    x.res.writeHead(answer.status, headers);
    x.res.write(answer.body.subarray(0, Math.max(1, answer.body.length >> 1)));
    setTimeout(() => x.req.socket.resetAndDestroy(), 50);
  },
  async lose(x) {
    // The broker gets the whole request and answers; the app never hears it.
    await x.forwardQuietly();
    x.req.socket.destroy();
  },
};

/**
 * Starts the proxy on a free loopback port in front of the broker at
 * `target` (its origin; it may be set later with `setTarget`).
 */
export async function startFaultProxy(target = null) {
  let targetUrl = target ? new URL(target) : null;
  let refusing = false;
  // Each rule: { method, path, action, ms, times } (times: how often, then gone).
  let rules = [];
  const seen = []; // { method, path, action } of every request, for the test to read
  const held = new Set(); // the release functions of requests held now
  const streams = new Set(); // how to drop or close each event stream open now
  const sockets = new Set();

  const server = http.createServer((req, res) => void handle(req, res));
  server.on("connection", (socket) => {
    if (refusing) {
      socket.destroy();
      return;
    }
    sockets.add(socket);
    socket.once("close", () => sockets.delete(socket));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const port = server.address().port;
  const origin = `http://127.0.0.1:${port}`;

  const toTarget = (text) =>
    text
      .replaceAll(origin, targetUrl.origin)
      .replaceAll(encodeURIComponent(origin), encodeURIComponent(targetUrl.origin));

  function ruleFor(req) {
    const p = req.url.split("?")[0];
    const stream = isStream(req);
    const i = rules.findIndex(
      (r) =>
        (!r.method || r.method === req.method) &&
        (!r.path || p.startsWith(r.path)) &&
        STREAM_ACTIONS.has(r.action) === stream,
    );
    if (i < 0) return { action: stream ? "pipe" : "pass" };
    const rule = rules[i];
    if (rule.times !== undefined && --rule.times <= 0) rules.splice(i, 1);
    return rule;
  }

  async function readAll(stream) {
    const chunks = [];
    for await (const c of stream) chunks.push(c);
    return Buffer.concat(chunks);
  }

  async function handle(req, res) {
    const rule = ruleFor(req);
    const p = req.url.split("?")[0];
    seen.push({ method: req.method, path: p, action: rule.action, stream: isStream(req) });
    let body = await readAll(req);
    let closed = false;
    res.once("close", () => (closed = true));

    const send = () => {
      const headers = { ...req.headers, host: targetUrl.host };
      if (headers.origin === origin) headers.origin = targetUrl.origin;
      let sent = body;
      // Sign-in forms carry the origin as the OAuth resource; signed API bodies are never touched.
      if (p.startsWith("/oauth/") && body.length > 0) sent = Buffer.from(toTarget(body.toString("utf8")));
      headers["content-length"] = String(sent.length);
      return new Promise((resolve, reject) => {
        const out = http.request(
          { host: targetUrl.hostname, port: targetUrl.port, method: req.method, path: toTarget(req.url), headers },
          async (answer) => {
            const bytes = await readAll(answer);
            const back = { ...answer.headers };
            if (back.location) back.location = back.location.replaceAll(targetUrl.origin, origin);
            resolve({ status: answer.statusCode, headers: back, body: bytes });
          },
        );
        out.once("error", reject);
        out.end(sent);
      });
    };
    const x = {
      req,
      res,
      closed: () => closed,
      hold: (ms) =>
        new Promise((resolve) => {
          const done = () => {
            clearTimeout(t);
            held.delete(done);
            resolve();
          };
          const t = Number.isFinite(ms) ? setTimeout(done, ms) : undefined;
          held.add(done);
          res.once("close", done);
        }),
      forwardQuietly: send,
      /**
       * Forwards an event stream piece by piece; `step(n)` for the n-th piece
       * says "hold" (keep it and every later one back, the connection open),
       * "end" (end the answer instead) or nothing (pass it on).
       */
      pipe: (step) =>
        new Promise((resolve) => {
          const headers = { ...req.headers, host: targetUrl.host };
          if (headers.origin === origin) headers.origin = targetUrl.origin;
          let holding = false;
          const control = {
            drop: () => (holding = true),
            close: () => res.end(),
            cut: () => res.destroy(),
          };
          const out = http.request(
            { host: targetUrl.hostname, port: targetUrl.port, method: req.method, path: req.url, headers },
            (answer) => {
              res.writeHead(answer.statusCode, answer.headers);
              let n = 0;
              answer.on("data", (chunk) => {
                if (holding || closed || res.writableEnded) return;
                const what = step(++n);
                if (what === "hold") holding = true;
                else if (what === "end") res.end();
                else res.write(chunk);
              });
              answer.on("end", () => {
                if (!holding && !res.writableEnded) res.end();
              });
            },
          );
          streams.add(control);
          out.once("error", () => res.destroy());
          res.once("close", () => {
            streams.delete(control);
            out.destroy();
            resolve();
          });
          out.end();
        }),
      async forward() {
        const answer = await send();
        if (closed) return;
        const headers = { ...answer.headers, "content-length": String(answer.body.length) };
        delete headers["transfer-encoding"];
        res.writeHead(answer.status, headers);
        res.end(answer.body);
      },
    };
    try {
      await ACTIONS[rule.action](x, rule);
    } catch (e) {
      if (!res.headersSent) {
        res.writeHead(599, { "content-type": "text/plain" });
        res.end(`fault proxy: ${e.message}`);
      } else {
        res.destroy();
      }
    }
  }

  function listen() {
    return new Promise((resolve, reject) => {
      server.once("error", reject);
      server.listen(port, "127.0.0.1", () => {
        server.off("error", reject);
        resolve();
      });
    });
  }

  return {
    origin,
    port,
    seen,
    setTarget(t) {
      targetUrl = new URL(t);
    },
    /**
     * Adds a fault for requests whose method and path start match:
     * { method, path, action: "delay" | "hold" | "status502" | "status401" | "reset" | "lose"
     * | "buffer" | "drop" | "close", ms, times }.
     * Earlier rules win.
     */
    fault(rule) {
      if (!(rule.action in ACTIONS)) throw new Error(`unknown fault ${rule.action}`);
      rules.push({ ...rule });
    },
    /** Every event stream open now goes silent without closing, as a connection lost without a FIN. */
    dropStreams() {
      for (const s of [...streams]) s.drop();
    },
    /** Every event stream open now ends cleanly. */
    closeStreams() {
      for (const s of [...streams]) s.close();
    },
    /** How many event streams are open through the proxy now. */
    openStreams: () => streams.size,
    /** How many requests a "delay" or "hold" keeps waiting now. */
    holding: () => held.size,
    /** Every request held now goes on (to the broker, if its client is still there). */
    release() {
      for (const done of [...held]) done();
    },
    /** Every fault gone; refused connections accepted again. */
    async pass() {
      rules = [];
      if (refusing) {
        refusing = false;
        await listen();
      }
    },
    /** Connections are refused: the port closes and open connections end. */
    async refuse() {
      rules = [];
      refusing = true;
      await new Promise((resolve) => {
        server.close(() => resolve());
        for (const s of sockets) s.destroy();
      });
    },
    async close() {
      rules = [];
      for (const s of sockets) s.destroy();
      if (!refusing) await new Promise((resolve) => server.close(() => resolve()));
    },
    /** A connection to the port is refused (ECONNREFUSED) right now. */
    probeRefused: () =>
      new Promise((resolve) => {
        const c = net.connect(port, "127.0.0.1");
        c.once("connect", () => {
          c.destroy();
          resolve(false);
        });
        c.once("error", (e) => resolve(e.code === "ECONNREFUSED"));
      }),
  };
}
