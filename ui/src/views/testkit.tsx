// Renders one view over a store backed by the fake core, already signed in.
import { render } from "@testing-library/preact";
import type { ComponentType } from "preact";
import { StoreContext, type AppStore } from "../store";
import { ENROLLMENT, FakeCore, makeStore } from "../test/fakeCore";

export function renderView(
  View: ComponentType,
  opts: { core?: FakeCore; confirm?: (m: string) => boolean; token?: boolean } = {},
) {
  const core = opts.core ?? new FakeCore();
  const confirms: string[] = [];
  const s: AppStore = makeStore(core, {
    confirm: async (m) => {
      confirms.push(m);
      return opts.confirm ? opts.confirm(m) : true;
    },
  });
  s.enrollment.value = ENROLLMENT;
  s.hasUserToken.value = opts.token ?? true;
  s.phase.value = "app";
  const utils = render(
    <StoreContext.Provider value={s}>
      <View />
    </StoreContext.Provider>,
  );
  return { ...utils, s, core, confirms };
}
