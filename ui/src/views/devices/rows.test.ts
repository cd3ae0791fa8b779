import { describe, expect, it } from "vitest";
import { deviceDetail, deviceTitle, revokeDone } from "./rows";

const MAC = "dev_this_mac";

describe("device rows", () => {
  it.each([
    [
      {
        device_id: MAC,
        label: "Work Mac",
        platform: "linux",
        created_at: "2026-12-01T09:00:00Z",
        enrollment_assurance: "oauth_pkce",
      },
      "Work Mac (this computer)",
      "paired 2026-12-01 · oauth_pkce · dev_this_mac",
    ],
    [{ device_id: "d2", platform: "ios" }, "ios", "d2"],
    [{ device_id: "d3", label: "", platform: "" }, "Device", "d3"],
    [{ device_id: "d4", enrollment_assurance: "qr" }, "Device", "qr · d4"],
    [{ device_id: "d5", created_at: "2026-01-02" }, "Device", "paired 2026-01-02 · d5"],
  ])("%j", (device, title, detail) => {
    expect(deviceTitle(device, MAC)).toBe(title);
    expect(deviceDetail(device)).toBe(detail);
  });

  it("marks no device as this computer without an enrollment", () => {
    expect(deviceTitle({ device_id: "" }, undefined)).toBe("Device");
  });

  it.each([
    [null, false],
    [undefined, false],
    [false, false],
    [0, false],
    ["", false],
    [{}, true],
    [true, true],
    ["ok", true],
    [1, true],
  ])("revocation answer %j counts as done: %s", (answer, want) => {
    expect(revokeDone(answer)).toBe(want);
  });
});
