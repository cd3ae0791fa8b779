import { fireEvent, screen, within } from "@testing-library/preact";
import { describe, expect, it } from "vitest";
import { ENROLLMENT, FakeCore, settle } from "../../test/fakeCore";
import { renderView } from "../testkit";
import DevicesView from "./View";

const DEVICES = [
  {
    device_id: ENROLLMENT.device_id,
    label: "Work Mac",
    created_at: "2026-12-01T09:00:00Z",
    enrollment_assurance: "oauth_pkce",
  },
  { device_id: "phone-0123456789abcdef", platform: "ios" },
];

function setup(confirm = true) {
  const core = new FakeCore()
    .on("user_devices", () => ({ items: DEVICES }))
    .on("list_pending", () => ({ items: [] }))
    .on("user_device_smoke_test", () => ({ request_id: "req-smoke-0123456789" }))
    .on("user_revoke_device", () => ({ revoked: true }));
  const view = renderView(DevicesView, { core, confirm: () => confirm });
  view.s.devices.value = DEVICES;
  return view;
}

describe("devices view", () => {
  it("lists devices with this computer marked and without its Revoke", async () => {
    setup();
    await settle();
    const rows = screen.getAllByTestId("device-row");
    expect(rows.map((r) => r.querySelector(".row-title")?.textContent)).toEqual(["Work Mac (this computer)", "ios"]);
    expect(rows.map((r) => r.querySelector(".row-sub")?.textContent)).toEqual([
      "paired 2026-12-01 · oauth_pkce · dev-1",
      "phone-0123456789abcdef",
    ]);
    expect(rows.map((r) => within(r).getByText("Active") && !!within(r).queryByText("Revoke"))).toEqual([false, true]);
  });

  it("queues a smoke test, lands in Approvals with the note and polls", async () => {
    const { s, core } = setup();
    await settle();
    fireEvent.click(within(screen.getAllByTestId("device-row")[1]).getByText("Test"));
    await settle();
    expect(core.named("user_device_smoke_test")[0].args).toEqual({ deviceId: "phone-0123456789abcdef" });
    expect(s.view.value).toBe("approvals");
    expect(core.named("list_pending")).toHaveLength(1);
    expect(s.note.value).toBe(
      "Smoke test queued (req-smoke-0123…). Approve on the target device; first verdict clears it for every device on this account.",
    );
  });

  it.each([
    [false, 0, null],
    [true, 1, "Revoked phone-01234567…"],
  ])("revocation confirmed %s sends %d call(s), note %j", async (answer, calls, note) => {
    const { s, core, confirms } = setup(answer);
    await settle();
    fireEvent.click(screen.getByText("Revoke"));
    await settle();
    expect(confirms).toEqual(["Revoke device phone-0123456789abcdef?"]);
    expect(core.named("user_revoke_device")).toHaveLength(calls);
    expect(core.named("user_devices")).toHaveLength(calls);
    expect(s.note.value).toBe(note);
  });
});
