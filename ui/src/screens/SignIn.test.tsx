import { fireEvent, render, screen, waitFor } from "@testing-library/preact";
import { describe, expect, it } from "vitest";
import { KEYS } from "../lib/prefs";
import { StoreContext } from "../store";
import { FakeCore, makeStore, memoryPrefs } from "../test/fakeCore";
import { SignIn } from "./SignIn";

function mount(opts: { stored?: Record<string, string>; search?: string } = {}) {
  const core = new FakeCore();
  const s = makeStore(core, { prefs: memoryPrefs(opts.stored), search: opts.search ?? "" });
  render(
    <StoreContext.Provider value={s}>
      <SignIn />
    </StoreContext.Provider>,
  );
  return { core, s };
}

describe("sign-in screen", () => {
  it("offers the loopback origin and keeps Continue disabled for blanks or while busy", async () => {
    const { s } = mount();
    const field = screen.getByLabelText("Server URL") as HTMLInputElement;
    const cont = screen.getByText("Continue") as HTMLButtonElement;
    expect(field.value).toBe("http://127.0.0.1:9090");
    expect(cont.disabled).toBe(false);
    fireEvent.input(field, { target: { value: "   " } });
    await waitFor(() => expect(cont.disabled).toBe(true));
    fireEvent.input(field, { target: { value: "https://b.test" } });
    await waitFor(() => expect(cont.disabled).toBe(false));
    s.busy.value = "me";
    await waitFor(() => expect(cont.disabled).toBe(true));
  });

  it.each([
    [{}, "", false],
    [{ [KEYS.labMode]: "1" }, "", true],
    [{}, "?lab=1", true],
    [{}, "?lab=true", false],
  ])("lab paste offered for storage %j and query %j: %j", (stored, search, offered) => {
    mount({ stored, search });
    expect(screen.queryByText("▸ Lab fallback: paste token") !== null).toBe(offered);
  });

  it("opens the paste area and enables enrollment only with a token", async () => {
    mount({ search: "?lab=1" });
    fireEvent.click(screen.getByText("▸ Lab fallback: paste token"));
    expect(screen.getByText("Lab only. Product builds use browser OAuth.")).toBeTruthy();
    const enroll = screen.getByText("Enroll with pasted token") as HTMLButtonElement;
    expect(enroll.disabled).toBe(true);
    fireEvent.input(screen.getByLabelText("User token"), { target: { value: " tok " } });
    await waitFor(() => expect(enroll.disabled).toBe(false));
    expect(screen.getByText("▾ Lab fallback: paste token")).toBeTruthy();
  });

  it("shows the waiting screen with the origin, and cancel returns with the note", async () => {
    const { core, s } = mount();
    core.on("oauth_finish_cmd", () => new Promise(() => undefined));
    fireEvent.click(screen.getByText("Continue"));
    await screen.findByText("Waiting for sign-in");
    expect(screen.getByText("http://127.0.0.1:9090")).toBeTruthy();
    fireEvent.click(screen.getByText("Cancel sign-in"));
    await screen.findByText("Sign-in cancelled.");
    expect(core.named("oauth_cancel_cmd")).toHaveLength(1);
    s.setError("connect: refused");
    await screen.findByText("connect: refused");
    expect(screen.queryByText("Sign-in cancelled.")).toBeNull();
  });
});

describe("server address", () => {
  it.each(["broker.example.com", "127.0.0.1:9090", "https://broker.example.com/"])(
    "%j reaches the core unchanged when Continue is pressed",
    async (address) => {
      const { core } = mount();
      fireEvent.input(screen.getByLabelText("Server URL"), { target: { value: address } });
      (screen.getByText("Continue") as HTMLButtonElement).click();
      await waitFor(() => expect(core.named("oauth_start_cmd").map((c) => c.args)).toEqual([{ origin: address }]));
    },
  );
});
