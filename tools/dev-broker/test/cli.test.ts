// The broker as a process: its first stdout line, its options and its state file.
import assert from "node:assert/strict";
import { type ChildProcess, spawn } from "node:child_process";
import { once } from "node:events";
import { mkdtempSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

const MAIN = fileURLToPath(new URL("../main.js", import.meta.url));

function startProcess(args: string[]): { child: ChildProcess; first: Promise<string> } {
  const child = spawn(process.execPath, [MAIN, ...args], { stdio: ["ignore", "pipe", "pipe"] });
  const lines = createInterface({ input: child.stdout! });
  const first = new Promise<string>((resolve, reject) => {
    lines.once("line", resolve);
    child.once("exit", (code) => reject(new Error(`broker exited with ${code}`)));
  });
  // Callers that expect an early exit never wait for the first line.
  first.catch(() => {});
  // Keep draining stdout so the child never blocks on a full pipe.
  lines.on("line", () => {});
  return { child, first };
}

async function stop(child: ChildProcess): Promise<void> {
  const exited = once(child, "exit");
  child.kill("SIGTERM");
  await exited;
}

test("first line, and data that survives a restart through the state file", async () => {
  const dir = mkdtempSync(join(tmpdir(), "kv-broker-"));
  const statePath = join(dir, "state.json");
  const args = ["--port", "0", "--state", statePath, "--connect-dir", join(dir, "clients")];

  const one = startProcess(args);
  const hello = JSON.parse(await one.first);
  assert.deepEqual(Object.keys(hello), ["origin", "email", "password"]);
  assert.match(hello.origin, /^http:\/\/127\.0\.0\.1:\d+$/);
  assert.equal(hello.email, "demo@kestrovan.test");
  assert.equal(hello.password, "kestrovan-demo");
  const queued = (await (
    await fetch(`${hello.origin}/dev/requests`, { method: "POST", body: JSON.stringify({ summary: "kept" }) })
  ).json()) as { request_id: string };
  await stop(one.child);

  const saved = readFileSync(statePath, "utf8");
  assert.equal(statSync(statePath).mode & 0o077, 0, "state file readable by its owner only");
  assert.ok(!saved.includes("kestrovan-demo"), "no clear-text password in the state file");

  const two = startProcess(args);
  const again = JSON.parse(await two.first);
  const state = (await (await fetch(`${again.origin}/dev/state`)).json()) as {
    requests: { request_id: string; status: string }[];
  };
  await stop(two.child);
  assert.deepEqual(
    state.requests.map((r) => [r.request_id, r.status]),
    [[queued.request_id, "pending"]],
  );
});

test("a damaged state file stops the start and is left as it was", async () => {
  const dir = mkdtempSync(join(tmpdir(), "kv-broker-"));
  const statePath = join(dir, "state.json");
  writeFileSync(statePath, "{ not json");
  const { child } = startProcess(["--port", "0", "--state", statePath]);
  const [code] = await once(child, "exit");
  assert.equal(code, 1);
  assert.equal(readFileSync(statePath, "utf8"), "{ not json");
});

test("bad options are refused with the usage text", async () => {
  for (const args of [
    ["--port", "70000"],
    ["--grant-activation-seconds", "-1"],
    ["--enroll-pop-label", "short"],
    ["--frobnicate"],
  ]) {
    const { child } = startProcess(args);
    let stderr = "";
    child.stderr!.on("data", (chunk) => (stderr += chunk));
    const [code] = await once(child, "exit");
    assert.equal(code, 2, args.join(" "));
    assert.match(stderr, /Usage:/, args.join(" "));
  }
});
