import { describe, expect, it, vi } from "vitest";
import { item } from "../test/fakeCore";
import { approvalPrompt, itemPrompt, runDecision, type DecisionAsk, type VerdictArgs } from "./decision";
import { itemVerdictArgs, type Decision } from "./verdict";

const EXPIRED = "This request has expired and can no longer be approved.";
const UNAVAILABLE = "biometric_unavailable: no Touch ID / Hello available on this device.";

type Answer = "approved" | "cancelled" | "unavailable" | "expired during confirmation";

/** One decision with a scripted user: the dialog and the system prompt answer as `answer` says. */
async function decideWith(method: string, answer: Answer, decision: Decision = "approved", nonce: unknown = "n1") {
  let now = 1_000;
  const expiresAt = 60_000;
  const submitted: VerdictArgs[] = [];
  const ask = () => {
    if (answer === "expired during confirmation") now = expiresAt;
  };
  const confirm = vi.fn(async () => {
    ask();
    return answer !== "cancelled";
  });
  const invoke = vi.fn(async () => {
    ask();
    if (answer === "cancelled") throw "biometric_denied";
    if (answer === "unavailable") throw new Error(UNAVAILABLE);
    return "approved";
  });
  const it = item("r1", { summary: "Send it", risk_label: "mail", nonce });
  const base: DecisionAsk = {
    decision,
    method,
    nonce,
    prompt: itemPrompt(it),
    expiresAt: () => expiresAt,
    args: () => itemVerdictArgs(it, { origin: "o", deviceId: "d" }, decision, false, 0),
    submit: async (args) => {
      submitted.push(args);
      return { value: { request_id: args.requestId, decision: args.decision, status: "accepted" } };
    },
  };
  const outcome = await runDecision({ invoke, confirm, now: () => now }, base);
  return { outcome, submitted, confirm, invoke };
}

describe("the approve flow", () => {
  const sent = { kind: "sent" };
  it.each<[string, Answer, object]>([
    ["simple", "approved", sent],
    ["simple", "cancelled", sent],
    ["simple", "unavailable", sent],
    ["simple", "expired during confirmation", sent],
    ["confirm", "approved", sent],
    ["confirm", "cancelled", { kind: "stopped" }],
    ["confirm", "unavailable", sent],
    ["confirm", "expired during confirmation", { kind: "stopped", error: EXPIRED }],
    ["biometric", "approved", sent],
    ["biometric", "cancelled", { kind: "stopped", cancelled: "biometric" }],
    ["biometric", "unavailable", { kind: "stopped", error: UNAVAILABLE }],
    ["biometric", "expired during confirmation", { kind: "stopped", error: EXPIRED }],
  ])("method %s, user %s: %j", async (method, answer, want) => {
    const { outcome, submitted, confirm, invoke } = await decideWith(method, answer);
    expect(outcome).toMatchObject(want);
    if (outcome.kind === "stopped") expect(Object.keys(outcome).sort()).toEqual(Object.keys(want).sort());
    expect(submitted).toHaveLength(outcome.kind === "sent" ? 1 : 0);
    expect(confirm).toHaveBeenCalledTimes(method === "confirm" ? 1 : 0);
    expect(invoke).toHaveBeenCalledTimes(method === "biometric" ? 1 : 0);
    if (method === "confirm")
      expect(confirm).toHaveBeenCalledWith("Approve this Kestrovan action?\n\nmail · files · write\nSend it");
    if (method === "biometric")
      expect(invoke).toHaveBeenCalledWith("local_biometric_confirm", {
        reason: "confirm Kestrovan approval (mail: files · write)",
      });
  });

  it.each(["simple", "confirm", "biometric"])("method %s: a denial asks nothing", async (method) => {
    const { outcome, submitted, confirm, invoke } = await decideWith(method, "cancelled", "denied");
    expect(outcome).toMatchObject({ kind: "sent" });
    expect(submitted[0]).toMatchObject({ decision: "denied" });
    expect(confirm).not.toHaveBeenCalled();
    expect(invoke).not.toHaveBeenCalled();
  });

  it.each([[""], [null], [7]])("refuses the nonce %j before asking anything", async (nonce) => {
    const { outcome, confirm } = await decideWith("confirm", "approved", "approved", nonce);
    expect(outcome).toEqual({ kind: "stopped", error: "Pending item missing payload.nonce." });
    expect(confirm).not.toHaveBeenCalled();
  });

  it("without a nonce to check, confirms as usual and leaves the nonce to the core", async () => {
    const confirm = vi.fn(async () => true);
    const submit = vi.fn(async () => null);
    const outcome = await runDecision(
      { invoke: async () => "approved", confirm, now: () => 0 },
      {
        decision: "approved",
        method: "confirm",
        prompt: approvalPrompt({ tool: "mail · send" }),
        expiresAt: () => null,
        args: () => ({ nonce: "" }) as VerdictArgs,
        submit,
      },
    );
    expect(confirm).toHaveBeenCalledTimes(1);
    expect(submit).toHaveBeenCalledWith({ nonce: "" });
    expect(outcome).toEqual({ kind: "failed" });
  });

  it.each<[string, string, (screen: { id: string }) => void]>([
    ["another request drawn than decided", "r2", () => undefined],
    ["the screen moved on while asked", "r1", (screen) => (screen.id = "r2")],
  ])("refuses when %s", async (_, drawnId, duringAsk) => {
    const screen = { id: "r1" };
    const submit = vi.fn();
    const it = item("r1");
    const outcome = await runDecision(
      {
        invoke: async () => "approved",
        confirm: async () => (duringAsk(screen), true),
        now: () => 0,
      },
      {
        decision: "approved",
        method: "confirm",
        nonce: "n",
        drawn: { id: drawnId, onScreen: () => screen.id },
        prompt: itemPrompt(it),
        expiresAt: () => null,
        args: () => itemVerdictArgs(it, { origin: "o", deviceId: "d" }, "approved", false, 0),
        submit,
      },
    );
    expect(outcome).toEqual({
      kind: "stopped",
      error: "The request on screen changed before the decision. Nothing was sent; review it again.",
    });
    expect(submit).not.toHaveBeenCalled();
  });

  it("a failed submission is the submitter's to show", async () => {
    const outcome = await runDecision(
      { invoke: async () => "approved", confirm: async () => true, now: () => 0 },
      {
        decision: "approved",
        method: "simple",
        nonce: "n",
        prompt: approvalPrompt({ tool: "t" }),
        expiresAt: () => null,
        args: () => ({}) as VerdictArgs,
        submit: async () => null,
      },
    );
    expect(outcome).toEqual({ kind: "failed" });
  });

  it("writes the prompt of a request seen whole and of a tray entry seen by its tool", () => {
    expect(approvalPrompt({ tool: "mail · send" })).toEqual({
      confirmText: "Approve this Kestrovan action?\n\nmail · send",
      reason: "confirm Kestrovan approval (mail · send)",
    });
    expect(itemPrompt(item("r", { summary: "Send it", risk_label: "mail" }))).toEqual({
      confirmText: "Approve this Kestrovan action?\n\nmail · files · write\nSend it",
      reason: "confirm Kestrovan approval (mail: files · write)",
    });
  });
});

describe("the core's own method", () => {
  // The page's copy says one thing, the core's settings another: the core's
  // word decides, and with system authentication the page asks nothing
  // (the core asks before it signs).
  it.each<[string, string | Error, { confirm: number; prompt: number }]>([
    ["simple", "biometric", { confirm: 0, prompt: 0 }],
    ["biometric", "simple", { confirm: 0, prompt: 0 }],
    ["simple", "confirm", { confirm: 1, prompt: 0 }],
    ["confirm", "none of the three", { confirm: 1, prompt: 0 }],
    ["biometric", new Error("core gone"), { confirm: 0, prompt: 1 }],
  ])("page %s, core %s", async (pageMethod, native, want) => {
    const it = item("r1", { nonce: "n1" });
    const confirm = vi.fn(async () => true);
    const invoke = vi.fn(async () => "approved");
    const methodFor = vi.fn(async (id: string) => {
      expect(id).toBe("r1");
      if (native instanceof Error) throw native;
      return native;
    });
    const submit = vi.fn(async (args: VerdictArgs) => ({
      value: { request_id: args.requestId, decision: args.decision, status: "accepted" },
    }));
    const outcome = await runDecision(
      { invoke, confirm, now: () => 0, methodFor },
      {
        decision: "approved",
        method: pageMethod,
        nonce: "n1",
        prompt: itemPrompt(it),
        expiresAt: () => null,
        args: () => itemVerdictArgs(it, { origin: "o", deviceId: "d" }, "approved", false, 0),
        submit,
      },
    );
    expect(outcome.kind).toBe("sent");
    expect(confirm).toHaveBeenCalledTimes(want.confirm);
    expect(invoke).toHaveBeenCalledTimes(want.prompt);
    expect(submit).toHaveBeenCalledTimes(1);
  });
});
