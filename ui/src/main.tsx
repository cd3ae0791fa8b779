// Page start: dark theme, then the toast page or the main application
// depending on the window this page runs in.

import { render } from "preact";
import "./styles/fonts.css";
import "./styles/theme.css";
import "./styles/app.css";
// The screens' styles, in the one stylesheet with the rest although the
// screens themselves load on demand.
import "./views/screens.css";
import { App } from "./app/App";
import { inPageConfirm } from "./components/ConfirmDialog";
import { invoke, listen, windowLabel } from "./ipc";
import { browserStorage } from "./lib/prefs";
import { createStore, StoreContext } from "./store";
import { ToastPage } from "./toast/ToastPage";
import { desktopSwitches } from "./views/approvals/desktopSwitches";

const root = document.getElementById("root")!;
document.documentElement.classList.remove("light");
document.documentElement.classList.add("dark");

// Confirmations are the page's own modal dialog: nothing blocks the web process.
const confirmDialog = inPageConfirm();

if (windowLabel() === "approval-toast") {
  for (const el of [document.documentElement, document.body, root]) el.style.background = "transparent";
  document.body.style.overflow = "hidden";
  document.documentElement.classList.add("toast-window");
  render(<ToastPage deps={{ invoke, listen, confirm: confirmDialog }} />, root);
} else {
  // The core learns the notifications preference at every start.
  desktopSwitches.tellNotifications();
  const store = createStore({
    invoke,
    listen,
    prefs: browserStorage,
    confirm: confirmDialog,
    now: () => new Date(),
    search: window.location.search,
    win: window,
    doc: document,
    painted: () => new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0))),
  });
  render(
    <StoreContext.Provider value={store}>
      <App />
    </StoreContext.Provider>,
    root,
  );
}
