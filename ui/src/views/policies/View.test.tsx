import { fireEvent, screen } from "@testing-library/preact";
import { describe, expect, it } from "vitest";
import { FakeCore, settle } from "../../test/fakeCore";
import { renderView } from "../testkit";
import PoliciesView from "./View";

describe("policies view", () => {
  it("asks for a sign-in without a user token", () => {
    renderView(PoliciesView, { token: false });
    expect(screen.getByText("Sign in with OAuth so Policies can load.")).toBeTruthy();
    expect((screen.getByRole("button", { name: "Refresh" }) as HTMLButtonElement).disabled).toBe(true);
  });

  it("revokes without confirmation, keeps the note through the reload", async () => {
    let items = [{ id: "pol-0123456789abcdef", pattern: { plugin: "mail", action: "send" }, created_at: 0 }];
    const core = new FakeCore()
      .on("user_policies", () => ({ items }))
      .on("user_revoke_policy", () => {
        items = [];
        return {};
      });
    const { s, confirms } = renderView(PoliciesView, { core });
    await s.loadPolicies();
    await settle();
    expect(screen.getByTestId("policy-row").textContent).toContain("mail · send · since n/a");
    fireEvent.click(screen.getByText("Revoke"));
    await settle();
    expect(confirms).toEqual([]);
    expect(core.named("user_revoke_policy")[0].args).toEqual({ policyId: "pol-0123456789abcdef" });
    expect(s.note.value).toBe("Policy pol-0123456789… revoked.");
    expect(
      screen.getByText("No learned policies yet. Check Remember this choice when you Approve to create one."),
    ).toBeTruthy();
  });
});
