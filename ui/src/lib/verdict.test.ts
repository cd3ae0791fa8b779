import { describe, expect, it } from "vitest";
import { detailQuietMinutes, itemVerdictArgs, methodLabel, trayQuietMinutes, verdictNote } from "./verdict";

describe("verdictNote", () => {
  const ack = (status: string, decision = "approved") => ({ decision, request_id: "req_0123456789abcdef", status });
  const head = "approved · req_0123456789…";
  const blocked =
    " · Session grant blocked (H5 device_not_activated): device still in the ~5 min activation window after enroll. Single Approves still work.";

  it.each([
    ["accepted", false, 0, head],
    ["accepted (grant: device busy)", false, 15, `${head} · Session grant failed: device busy.`],
    ["accepted (Grant:)", false, 15, `${head} · Session grant failed.`],
    ["accepted; grant:   slow down  ", false, 15, `${head} · Session grant failed: slow down.`],
    ["accepted (quiet 15m armed)", false, 15, `${head} · Quiet session grant armed.`],
    ["accepted (QUIET 60m ARMED)", false, 60, `${head} · Quiet session grant armed.`],
    ["accepted (quiet m armed)", false, 15, `${head} · Quiet 15 min requested.`],
    ["accepted", false, 60, `${head} · Quiet 60 min requested.`],
    ["accepted (grant: device_not_activated)", false, 15, head + blocked],
    ["accepted (H5)", false, 0, head + blocked],
    [
      "accepted (device not yet activated; remembered durable policy)",
      true,
      15,
      `${head}${blocked} · Remembered (durable policy).`,
    ],
    ["accepted (remember: policy store down)", true, 0, `${head} · Remember failed: policy store down.`],
    ["accepted (remember:)", true, 0, `${head} · Remember failed.`],
    ["accepted", true, 0, `${head} · Remember requested.`],
    [
      "accepted (quiet 15m armed) (remembered durable policy)",
      true,
      15,
      `${head} · Quiet session grant armed. · Remembered (durable policy).`,
    ],
  ])("status %j (remember %j, quiet %j)", (status, remember, quiet, want) => {
    expect(verdictNote(ack(status), remember, quiet)).toBe(want);
  });

  it("reads a missing status and id as empty", () => {
    expect(verdictNote({ decision: "denied" }, false, 0)).toBe("denied · ");
  });
});

describe("quiet minutes", () => {
  it.each([
    ["approved", 0, false, 0],
    ["approved", 0, true, 15],
    ["approved", 30, true, 30],
    ["approved", 30, false, 30],
    ["approved", 60.9, false, 60],
    ["approved", 500, false, 120],
    ["approved", -5, true, 15],
    ["approved", "30", false, 0],
    ["denied", 60, true, 0],
  ])("detail %s with choice %j and preference %j sends %j", (decision, choice, pref, want) => {
    expect(detailQuietMinutes(decision as "approved" | "denied", choice, pref)).toBe(want);
  });

  it.each([
    ["approved", 0, false, 0],
    ["approved", undefined, true, 15],
    ["approved", 30, true, 30],
    ["approved", 5, true, 15],
    ["denied", 30, true, 0],
  ])("tray %s with event minutes %j and preference %j sends %j", (decision, minutes, pref, want) => {
    expect(trayQuietMinutes(decision as "approved" | "denied", minutes, pref)).toBe(want);
  });
});

describe("verdict arguments", () => {
  const ctx = { origin: "http://b", deviceId: "d", profileId: "p-enr", hostInstance: "h-enr" };

  it.each([
    [{ profile_id: null, host_instance: "" }, "p-enr", "h-enr"],
    [{ profile_id: "", host_instance: "h-item" }, "p-enr", "h-item"],
    [{ profile_id: "p-item", host_instance: "h-item" }, "p-item", "h-item"],
  ])("fall back to the enrollment's profile and host: %j", (over, profileId, hostInstance) => {
    const item = { request_id: "r", payload_hash: "ph", payload: { nonce: "n" }, ...over };
    expect(itemVerdictArgs(item as never, ctx, "approved", false, 0)).toMatchObject({ profileId, hostInstance });
  });

  it.each([
    [{ plugin: "files", tool: "fs", action: "write" }, "files", "write"],
    [{ tool: "fs" }, "fs", ""],
    [{}, "", ""],
  ])("plugin and tool of %j", (payload, plugin, tool) => {
    const item = { request_id: "r", payload_hash: "ph", host_instance: "", profile_id: null, payload };
    expect(itemVerdictArgs(item, ctx, "denied", false, 0)).toMatchObject({ plugin, tool });
  });

  it.each([
    ["simple", "Simple yes"],
    ["biometric", "Biometric"],
    ["confirm", "Confirm dialog"],
    ["other", "Confirm dialog"],
    [null, "Confirm dialog"],
  ])("methodLabel(%j) is %j", (id, want) => {
    expect(methodLabel(id)).toBe(want);
  });
});
