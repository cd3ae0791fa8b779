// A small W3C WebDriver client over plain HTTP, for WebKitWebDriver driving
// kestrovan-desktop. Only the commands the real-app suite needs; every wait
// polls a condition.

import { spawn, spawnSync } from "node:child_process";
import net from "node:net";
import { eventually } from "./harness.mjs";

const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";

/** A free loopback port (released again for the driver to bind). */
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

/**
 * Starts WebKitWebDriver. The apps it starts inherit its environment and
 * write their standard error into `driver.stderr`.
 */
export async function startDriver(exe = "/usr/bin/WebKitWebDriver") {
  const port = await freePort();
  const child = spawn(exe, [`--port=${port}`], { stdio: ["ignore", "pipe", "pipe"] });
  const driver = { child, base: `http://127.0.0.1:${port}`, stderr: "" };
  child.stdout.on("data", () => undefined);
  child.stderr.on("data", (d) => (driver.stderr += String(d)));
  await eventually(
    "WebKitWebDriver to answer /status",
    async () => {
      if (child.exitCode !== null) throw new Error(`WebKitWebDriver exited with ${child.exitCode}: ${driver.stderr}`);
      const res = await fetch(`${driver.base}/status`);
      return res.ok && (await res.json()).value?.ready;
    },
    20000,
  );
  return driver;
}

const TRACE = process.env.KESTROVAN_E2E_TRACE === "1";

async function request(base, method, path, body) {
  const started = Date.now();
  if (TRACE)
    console.error(`webdriver > ${method} ${path} ${body === undefined ? "" : JSON.stringify(body).slice(0, 200)}`);
  const res = await fetch(base + path, {
    method,
    headers: body === undefined ? {} : { "content-type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
    // A command the browser never answers fails the test instead of hanging it.
    signal: AbortSignal.timeout(90000),
  });
  const json = await res.json().catch(() => ({}));
  if (TRACE)
    console.error(
      `webdriver < ${res.status} ${Date.now() - started} ms ${JSON.stringify(json.value ?? null).slice(0, 200)}`,
    );
  if (!res.ok) {
    const error = new Error(`${method} ${path}: ${json.value?.error ?? res.status}: ${json.value?.message ?? ""}`);
    error.code = json.value?.error;
    throw error;
  }
  return json.value;
}

/**
 * Opens a session whose browser is `binary args...`. Prompts stay open until
 * the test answers them.
 */
export async function newSession(driver, binary, args) {
  const value = await request(driver.base, "POST", "/session", {
    capabilities: {
      alwaysMatch: {
        unhandledPromptBehavior: "ignore",
        "webkitgtk:browserOptions": { binary, args },
      },
    },
  });
  return new Session(driver, value.sessionId);
}

/**
 * PNG bytes of the X display ($DISPLAY), or of the part `{ x, y, width,
 * height }` of it, as the X server shows it.
 */
export function captureScreen(rect) {
  const crop = rect ? ["-crop", `${rect.width}x${rect.height}+${rect.x}+${rect.y}`, "+repage"] : [];
  const shot = spawnSync("import", ["-window", "root", ...crop, "png:-"], {
    maxBuffer: 64 * 1024 * 1024,
    timeout: 30000,
  });
  if (shot.status !== 0) throw new Error(`import failed: ${shot.stderr}`);
  return shot.stdout;
}

export class Session {
  constructor(driver, id) {
    this.driver = driver;
    this.id = id;
  }

  cmd(method, path, body) {
    return request(this.driver.base, method, `/session/${this.id}${path}`, body);
  }

  /** Runs `fn(...args)` in the page; DOM nodes come back as element references. */
  run(fn, ...args) {
    return this.cmd("POST", "/execute/sync", { script: `return (${fn}).apply(null, arguments);`, args });
  }

  /**
   * Waits for a visible element matching `css` whose text, aria-label or
   * title is `text` (else the innermost one whose text contains it) and
   * returns its reference.
   */
  find(css, text = "", ms = 30000) {
    return eventually(
      `${css} ${JSON.stringify(text)} in window ${this.window ?? "main"}`,
      () =>
        this.run(
          (sel, t) => {
            const shown = [...document.querySelectorAll(sel)].filter((e) => e.getClientRects().length > 0);
            const named = (e) =>
              e.textContent.trim() === t || e.getAttribute("aria-label") === t || e.getAttribute("title") === t;
            const exact = shown.find(named);
            if (exact) return exact;
            let inner = null;
            for (const e of shown) if (e.textContent.includes(t) && (!inner || inner.contains(e))) inner = e;
            return inner;
          },
          css,
          text,
        ),
      ms,
    );
  }

  /** Waits for `text` anywhere visible in the page. */
  waitText(text, ms) {
    return this.find("body *", text, ms);
  }

  /**
   * A real pointer click through the window: the mouse goes down and up at
   * the centre of the element, which must be the element the page hit-tests
   * there (else the click would land on whatever covers it).
   *
   * WebDriver's Element Click is not used: WebKitWebDriver takes the element's
   * client rectangle as viewport coordinates, but WebKit reports the client
   * rectangles of an element under CSS `zoom` in the zoomed units, so the
   * driver aims at the wrong point and answers "element not interactable"
   * for anything in the app's zoomed rail, content column or dialogs far
   * enough from the top-left corner.
   */
  async click(css, text) {
    const el = await this.find(css, text);
    // A control drawn disabled (Approve and Deny wait a moment after a
    // request shows) would swallow the click.
    await eventually(`${css} ${JSON.stringify(text)} enabled`, () => this.run((node) => !node.disabled, el));
    const at = await this.run((node) => {
      node.scrollIntoView({ block: "nearest", inline: "nearest" });
      const r = node.getBoundingClientRect();
      let zoom = 1;
      for (let e = node; e; e = e.parentElement) zoom *= parseFloat(getComputedStyle(e).zoom) || 1;
      const hits = ([x, y]) => {
        const top = document.elementFromPoint(x, y);
        return top !== null && (top === node || node.contains(top));
      };
      const centre = [r.left + r.width / 2, r.top + r.height / 2];
      // The reported centre where the engine already scales the rectangle,
      // else the centre scaled by the zoom of the element and its ancestors.
      const point = [centre, centre.map((v) => v * zoom)].find(hits);
      if (!point) {
        const top = document.elementFromPoint(...centre.map((v) => v * zoom));
        return { covered: top ? top.outerHTML.slice(0, 120) : "nothing" };
      }
      return { x: Math.floor(point[0]), y: Math.floor(point[1]) };
    }, el);
    if (at.covered !== undefined) {
      throw new Error(`${css} ${JSON.stringify(text)} cannot be clicked: at its centre is ${at.covered}`);
    }
    await this.cmd("POST", "/actions", {
      actions: [
        {
          type: "pointer",
          id: "mouse",
          parameters: { pointerType: "mouse" },
          actions: [
            { type: "pointerMove", duration: 0, origin: "viewport", x: at.x, y: at.y },
            { type: "pointerDown", button: 0 },
            { type: "pointerUp", button: 0 },
          ],
        },
      ],
    });
  }

  /** Clears a field and types `value` into it, key by key. */
  async type(css, label, value) {
    const el = await this.find(css, label);
    await this.cmd("POST", `/element/${el[ELEMENT]}/clear`, {});
    await this.cmd("POST", `/element/${el[ELEMENT]}/value`, { text: value });
  }

  /**
   * Waits for the app's in-page confirmation, checks that its text holds
   * `includes`, and answers OK with a pointer click. Returns its text.
   */
  async confirmInPage(includes) {
    const dialog = "dialog[open][role=alertdialog]";
    await this.find(dialog, includes);
    const text = await this.run((sel) => document.querySelector(sel).textContent, dialog);
    await this.click(`${dialog} button`, "OK");
    await eventually("the confirmation to close", () => this.run((sel) => !document.querySelector(sel), dialog));
    return text;
  }

  handles() {
    return this.cmd("GET", "/window/handles");
  }

  async switchTo(handle) {
    await this.cmd("POST", "/window", { handle });
    this.window = handle;
  }

  /**
   * PNG bytes of the current window as the X server shows it. WebDriver's own
   * screenshot is not used: WebKitGTK takes it after the page's next
   * presentation update, and a page with nothing to repaint gives none under
   * Xvfb, so the command never answers.
   */
  async screenshot() {
    return captureScreen(await this.cmd("GET", "/window/rect"));
  }

  async close() {
    await request(this.driver.base, "DELETE", `/session/${this.id}`).catch(() => undefined);
  }
}
