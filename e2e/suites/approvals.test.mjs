// The desktop UI against the real core (kestrovan-bridge) and the development
// broker: browser sign-in, approvals in the inbox, the toast and the tray, and
// switching between saved users. The steps build on each other, in order.

import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { closeApp, eventually, openApp, screenshot, signIn } from "../lib/harness.mjs";

const app = {};
let broker, bridge, context, main, toast;

async function openApprovals() {
  await main.getByRole("button", { name: "Approvals", exact: false }).first().click();
  await main.getByText("Pending decisions for every device on this account. First verdict clears the queue.").waitFor();
}

async function verdictFor(requestId) {
  return eventually(`the broker's verdict for ${requestId}`, async () =>
    (await broker.state()).verdicts.find((v) => v.request_id === requestId && v.accepted),
  );
}

describe("approvals end to end", () => {
  before(async () => {
    await openApp(app);
    ({ broker, bridge, context, main } = app);
  });

  after(() => closeApp(app));

  it("signs in through the browser and reaches the dashboard", async () => {
    await main.getByText("Sign in to Kestrovan").waitFor();
    assert.equal(await main.getByLabel("Server URL").inputValue(), "http://127.0.0.1:9090");
    await screenshot(main, "sign-in");
    await signIn(app, broker.email, broker.password);
    assert.equal(await main.locator(".nav-btn.active").getAttribute("aria-label"), "Dashboard");
    const s = await broker.state();
    assert.equal(s.devices.length, 1);
    assert.equal(s.devices[0].label, "Kestrovan Desktop");
  });

  it("shows a queued request in Approvals and the toast; a simple approval with quiet 15 arms a grant", async () => {
    await openApprovals();
    await main.getByText("No pending approvals").waitFor();
    await main.getByRole("button", { name: "Customize" }).click();
    await main.getByRole("radio", { name: /Simple yes/ }).click();
    await main.getByRole("checkbox", { name: /Allow for 15 minutes/ }).check();
    await main.getByText("Simple yes · 15 min quiet after Approve").waitFor();
    await main.getByRole("button", { name: "Done" }).click();

    toast = await context.newPage();
    await toast.setViewportSize({ width: 400, height: 340 });
    await toast.goto(bridge.toastUrl);
    await toast.getByLabel("Loading").waitFor();

    const { request_id } = await broker.queue({
      plugin: "mail",
      action: "send",
      summary: "Send the weekly report to the team",
      risk_label: "network",
      params_preview: JSON.stringify({ to: "team@example.com", subject: "Weekly report", attachments: 2 }, null, 2),
    });
    await main.getByText("Pending · 1").waitFor();
    await main.getByText("Send the weekly report to the team", { exact: true }).waitFor();
    await screenshot(main, "inbox");

    await toast.getByText("Approval required").waitFor();
    await toast.getByText("Send the weekly report to the team").waitFor();
    assert.ok((await bridge.state()).windows["approval-toast"]?.visible, "toast window shown");
    await screenshot(toast, "toast");

    await toast.getByRole("button", { name: "Approve" }).click();
    await toast.getByLabel("Loading").waitFor();
    const verdict = await verdictFor(request_id);
    assert.equal(verdict.decision, "approved");
    assert.equal(verdict.signature_valid, true);
    const grant = await eventually("an armed grant", async () =>
      (await broker.state()).grants.find((g) => g.plugin === "mail"),
    );
    assert.ok(grant.expires_at > Date.now() / 1000 + 14 * 60, "grant lasts about 15 minutes");
    assert.equal((await bridge.state()).windows["approval-toast"].visible, false);
    await main.getByText("No pending approvals").waitFor();
  });

  it("denies from the detail and approves from the tray", async () => {
    const denied = await broker.queue({
      plugin: "files",
      action: "delete",
      summary: "Delete build/cache",
      risk_label: "destructive",
    });
    await main.getByText("Delete build/cache", { exact: true }).click();
    await main.getByText("← Back to inbox").waitFor();
    await screenshot(main, "detail");
    await main.getByRole("button", { name: "Deny" }).click();
    await main.getByText(/^denied · /).waitFor();
    const v1 = await verdictFor(denied.request_id);
    assert.equal(v1.decision, "denied");
    assert.equal(v1.signature_valid, true);
    await main.getByText("No pending approvals").waitFor();

    const viaTray = await broker.queue({
      plugin: "calendar",
      action: "create_event",
      summary: "Book the review meeting",
    });
    await main.getByText("Book the review meeting", { exact: true }).waitFor();
    // the tray's entries are named by request id and act on what the icon shows
    await eventually(
      "the request in the tray",
      async () => {
        const tray = (await bridge.state()).tray;
        return tray === null || String(tray.tooltip).includes("1 pending approval");
      },
      20000,
    );
    await bridge.trayClick(`approve:${viaTray.request_id}`);
    const v2 = await verdictFor(viaTray.request_id);
    assert.equal(v2.decision, "approved");
    assert.equal(v2.signature_valid, true);
    await main.getByText(/^approved · /).waitFor();
    await main.getByText("No pending approvals").waitFor();
  });

  it("signs out and switches back to the saved user", async () => {
    await main.getByTitle("Open Profile").click();
    await main.getByRole("button", { name: "Sign out" }).click();
    await main.getByText("Sign in to Kestrovan").waitFor();

    const other = { email: "second@kestrovan.test", password: "second-password-1", display_name: "Second Person" };
    await broker.addAccount(other);
    await signIn(app, other.email, other.password);
    await main.locator(".account-name", { hasText: "Second Person" }).waitFor();

    await main.getByRole("button", { name: "Switch users" }).click();
    const dialog = main.getByRole("dialog", { name: "Switch user" });
    await dialog.getByText("Second Person").waitFor();
    const demo = await broker.state().then((s) => s.accounts.find((a) => a.primary_email === broker.email));
    await dialog.getByText(demo.display_name || broker.email, { exact: true }).click();
    await main.getByText(`Switched to ${demo.display_name || broker.email}.`).waitFor();
    await main.locator(".account-name", { hasText: demo.display_name || "Account" }).waitFor();
    assert.equal(await main.getByRole("dialog").count(), 0);
  });
});
