// The pending watcher's banner: the broker cannot be reached (with "Retry
// now" and the raw error behind "Details"), or it refused this computer's
// session (with "Sign in again"). It changes only when the watcher's state
// does, never once per failed poll.

import { useStore } from "../store";

export function WatchBanner() {
  const s = useStore();
  const w = s.watch.value;
  if (!w.message || w.state === "online" || w.state === "signed-out") return null;
  if (w.state === "revoked")
    return (
      <div class="banner banner-error watch-banner" role="alert" data-testid="watch-banner">
        <span>{w.message}</span>
        <button type="button" class="btn btn-primary" onClick={() => void s.signInAgain()}>
          Sign in again
        </button>
      </div>
    );
  return (
    <div class="banner banner-note watch-banner" role="status" data-testid="watch-banner">
      <span>{w.message}</span>
      <button
        type="button"
        class="btn btn-secondary"
        onClick={() => void s.deps.invoke("pending_watch_now").catch(() => undefined)}
      >
        Retry now
      </button>
      {w.detail && (
        <details class="watch-detail">
          <summary>Details</summary>
          <pre>{w.detail}</pre>
        </details>
      )}
    </div>
  );
}
