// The whole main window over a fake core, signed in with an empty queue.
import { render } from "@testing-library/preact";
import { App } from "../app/App";
import { StoreContext } from "../store";
import { ENROLLMENT, type FakeCore, makeStore } from "./fakeCore";

export function mountApp(core: FakeCore) {
  core.on("load_session", () => ({
    device: ENROLLMENT,
    has_device_key: true,
    has_device_token: true,
    has_user_token: true,
    origin: "http://broker.test",
  }));
  core.on("list_pending", () => ({ items: [] }));
  const s = makeStore(core);
  render(
    <StoreContext.Provider value={s}>
      <App />
    </StoreContext.Provider>,
  );
  return s;
}
