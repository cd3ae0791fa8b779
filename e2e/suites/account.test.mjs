// The account screens against the real core (kestrovan-bridge) and the
// development broker: profile, password and TOTP; devices with a smoke test and
// revocation; a remembered policy and its revocation; history filters; connect
// writing the demo client files; and the dashboard of the run. The steps build
// on each other, in order.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import jsQR from "jsqr";
import { PNG } from "pngjs";
import { closeApp, confirmInPage, eventually, openApp, screenshot, signIn } from "../lib/harness.mjs";

const app = {};
let tmp, broker, bridge, main;
let password;

/** Switches the view through the rail. */
async function open(view) {
  if (view === "Profile") await main.getByTitle("Open Profile").click();
  else await main.locator(`.rail .nav-btn[aria-label="${view}"]`).click();
  await main.locator(".view-header h1", { hasText: view }).or(main.locator(".greeting")).first().waitFor();
}

async function account() {
  return (await broker.state()).accounts.find((a) => a.primary_email === broker.email);
}

/** Waits until the page's animations (a drawer sliding in) have finished. */
async function settled() {
  await main.waitForFunction(() => document.getAnimations().every((a) => a.playState !== "running"));
}

function decodeQr(dataUrl) {
  const png = PNG.sync.read(Buffer.from(dataUrl.split(",")[1], "base64"));
  return { width: png.width, text: jsQR(new Uint8ClampedArray(png.data), png.width, png.height)?.data };
}

describe("account screens end to end", () => {
  before(async () => {
    await openApp(app);
    ({ tmp, broker, bridge, main } = app);
    password = broker.password;
    await signIn(app, broker.email, password);
  });

  after(() => closeApp(app));

  it("edits the display name", async () => {
    await open("Profile");
    const field = main.getByLabel("Display name");
    await field.fill("  Night Shift Ops  ");
    await main.getByRole("button", { name: "Save profile" }).click();
    await main.getByText("Profile saved.").waitFor();
    await main.getByRole("button", { name: "Profile of Night Shift Ops" }).waitFor();
    assert.equal((await account()).display_name, "Night Shift Ops");
    assert.equal(await field.inputValue(), "  Night Shift Ops  ");
  });

  it("changes the password and signs in again with it", async () => {
    const next = "a-much-longer-password-2";
    await main.getByLabel("Current password").fill(password);
    await main.getByLabel("New password").fill(next);
    await main.getByRole("button", { name: "Reset password" }).click();
    await main.getByText("Password updated.").waitFor();
    assert.equal(await main.getByLabel("New password").inputValue(), "");
    password = next;

    await main.getByRole("button", { name: "Sign out" }).click();
    await signIn(app, broker.email, password);
    await main.getByRole("button", { name: "Profile of Night Shift Ops" }).waitFor();
  });

  it("sets up TOTP (the QR holds the provisioning URL, the status line changes), resets it and clears the passkey", async () => {
    await open("Profile");
    const status = main.getByTestId("auth-status");
    await status.filter({ hasText: "Password: set · TOTP: no · Passkey: enrolled" }).waitFor();
    await main.getByRole("button", { name: "Set up 2FA (TOTP)" }).click();
    await main.getByText("TOTP enrolled. Scan the QR, then store the secret safely.").waitFor();
    await status.filter({ hasText: "Password: set · TOTP: enrolled · Passkey: enrolled" }).waitFor();
    const img = main.getByAltText("TOTP QR");
    await img.waitFor();
    const secret = await main.getByTestId("totp-secret").textContent();
    const qr = decodeQr(await img.getAttribute("src"));
    assert.equal(qr.width, 200);
    assert.match(qr.text, /^otpauth:\/\/totp\//);
    assert.ok(qr.text.includes(`secret=${secret}`), qr.text);
    assert.equal((await account()).totp_enrolled, true);
    await main.getByText("Scan with your authenticator app, then keep the secret offline.").scrollIntoViewIfNeeded();
    await screenshot(main, "profile");

    // Reset, so the later sign-ins of this run need no second factor.
    await main.getByRole("button", { name: "Reset 2FA" }).click();
    await confirmInPage(main, "Reset TOTP? You will need to enroll again.");
    await main.getByText("TOTP reset.").waitFor();
    await status.filter({ hasText: "Password: set · TOTP: no · Passkey: enrolled" }).waitFor();
    assert.equal(await img.count(), 0);

    await main.getByRole("button", { name: "Disable passkey" }).click();
    await confirmInPage(main, "Disable passkey for this account?");
    await main.getByText("Passkey cleared. Password sign-in is available again.").waitFor();
    await status.filter({ hasText: "Password: set · TOTP: no · Passkey: no" }).waitFor();
    assert.equal(await main.getByRole("button", { name: "Disable passkey" }).isDisabled(), true);
  });

  it("revokes the device left behind by the sign-out and smoke-tests this computer into Approvals", async () => {
    await open("Devices");
    const rows = main.getByTestId("device-row");
    await eventually("two devices", async () => (await rows.count()) === 2);
    const mine = rows.filter({ hasText: "Kestrovan Desktop (this computer)" });
    assert.equal(await mine.getByRole("button", { name: "Revoke" }).count(), 0);
    await screenshot(main, "devices");

    const old = rows.filter({ hasNotText: "(this computer)" });
    await old.getByRole("button", { name: "Revoke" }).click();
    await confirmInPage(main, /^Revoke device dev_/);
    await main.getByText(/^Revoked dev_/).waitFor();
    await eventually("one device", async () => (await rows.count()) === 1);

    await mine.getByRole("button", { name: "Test" }).click();
    await main.getByText(/^Smoke test queued \(.+\)\. Approve on the target device;/).waitFor();
    await main
      .getByText("Pending decisions for every device on this account. First verdict clears the queue.")
      .waitFor();
    await main.getByText("Smoke test for Kestrovan Desktop", { exact: true }).click();
    await main.getByRole("button", { name: "Deny" }).click();
    await main.getByText("No pending approvals").waitFor();
  });

  it("remembers a policy through an approval and revokes it", async () => {
    await broker.queue({ plugin: "mail", action: "send", summary: "Send the status mail", risk_class: "write" });
    await main.getByText("Send the status mail", { exact: true }).click();
    await main.getByRole("checkbox", { name: /Remember this choice/ }).check();
    await main.getByRole("button", { name: "Approve" }).click();
    await confirmInPage(main, "Approve this Kestrovan action?");
    await main.getByText(/ · Remembered \(durable policy\)\.$/).waitFor();
    const policyId = (await broker.state()).policies[0].id;

    await open("Policies");
    const row = main.getByTestId("policy-row");
    await row.filter({ hasText: /mail · send · profile \S+ · since \d{4}-\d\d-\d\d/ }).waitFor();
    await screenshot(main, "policies");
    await row.getByRole("button", { name: "Revoke" }).click();
    await main.getByText(`Policy ${policyId.slice(0, 14)}… revoked.`).waitFor();
    await main
      .getByText("No learned policies yet. Check Remember this choice when you Approve to create one.")
      .waitFor();
    assert.deepEqual((await broker.state()).policies, []);
  });

  it("filters and searches the history and opens a row's detail", async () => {
    await open("History");
    const rows = main.locator("tbody tr");
    await main.getByText("Showing 2 entries").waitFor();
    const filter = async (name, count) => {
      await main.getByRole("radio", { name }).click();
      await eventually(`${count} row(s) under ${name}`, async () => (await rows.count()) === count);
    };
    await filter("Refusals", 1);
    assert.match(await rows.first().textContent(), /kestrovan.*denied/);
    await filter("Approvals", 1);
    assert.match(await rows.first().textContent(), /mail.*approved/);
    await filter("Writes", 1);
    assert.match(await rows.first().textContent(), /mail/);
    await filter("Everything", 2);
    const search = main.getByPlaceholder("Search tool or profile");
    await search.fill("  SMOKE ");
    await main.getByText("Showing 1 entry").waitFor();
    await search.fill("no such tool");
    await main.getByText("No history yet.").waitFor();
    await search.fill("");
    await main.getByText("Showing 2 entries").waitFor();
    await screenshot(main, "history");

    await rows.filter({ hasText: "mail" }).click();
    const drawer = main.getByRole("dialog", { name: "Activity detail" });
    await drawer.getByText("Send the status mail").waitFor();
    await drawer.getByText("mail · send").waitFor();
    await settled();
    await screenshot(main, "history-detail");
    await main.keyboard.press("Escape");
    await drawer.waitFor({ state: "detached" });
  });

  it("applies the connect recipe to the demo clients, then finds them registered", async () => {
    await open("Connect");
    const rows = main.getByTestId("client-row");
    await eventually("three client rows", async () => (await rows.count()) === 3);
    assert.match(await main.getByTestId("manual-json").textContent(), new RegExp(`"url": "${broker.origin}/mcp"`));

    const apply = main.getByRole("button", { name: "Apply to local clients" });
    await apply.click();
    await main.getByText("Connect applied: 2 written, 0 already registered, 3 client(s).").waitFor();
    const pills = async () => main.getByTestId("client-status").allTextContents();
    assert.deepEqual(await pills(), ["written", "written", "skipped"]);
    assert.equal(await main.locator('[data-client="demo-cli"] .pill-danger').count(), 1);

    const recipe = (await bridge.invoke("connect_recipe_cmd")).ok;
    for (const client of recipe.clients) {
      if (client.format !== "json") {
        assert.equal(fs.existsSync(client.config_path), false, `${client.id} is not touched`);
        continue;
      }
      const written = JSON.parse(fs.readFileSync(client.config_path, "utf8"));
      assert.deepEqual(written, { [client.merge_key]: { [client.server_name]: recipe.entry } });
      assert.ok(client.config_path.startsWith(path.join(tmp, "clients")), client.config_path);
    }

    await apply.click();
    await main.getByText("Connect applied: 0 written, 2 already registered, 3 client(s).").waitFor();
    assert.deepEqual(await pills(), ["already_registered", "already_registered", "skipped"]);
    await main.getByText("Last apply: 0 written, 2 already registered. Restart each client after install.").waitFor();
    await screenshot(main, "connect");
  });

  it("shows the run's activity on the dashboard", async () => {
    await open("Dashboard");
    const stats = main.getByTestId("stat-strip").locator(".stat-value");
    await eventually("two decisions on the dashboard", async () => (await stats.nth(2).textContent()) === "2");
    assert.deepEqual(await stats.allTextContents(), ["0", "2", "2", "1 day", "1 day"]);
    const insights = main.getByTestId("insights");
    await insights.getByText("50%").waitFor();
    assert.match(await insights.textContent(), /Approved1Denied1Devices1/);
    const today = new Date();
    const key = `${today.getFullYear()}-${String(today.getMonth() + 1).padStart(2, "0")}-${String(today.getDate()).padStart(2, "0")}`;
    assert.equal(await main.locator(`.heat-cell[title="${key}: 2 decisions"]`).count(), 1);
    assert.equal(await main.getByTestId("handle").textContent(), `@${broker.email.split("@")[0]}`);
    await screenshot(main, "dashboard");
    const outcomes = main.locator(".outcome");
    assert.deepEqual(await outcomes.allTextContents(), ["Approved50%", "Denied50%"]);
    await outcomes.first().scrollIntoViewIfNeeded();
    await screenshot(main, "dashboard-outcomes");
  });
});
