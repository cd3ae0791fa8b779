// Sign-in screen, the lab token paste and the waiting screen of a browser sign-in.

import { LoaderCircle } from "lucide-preact";
import { BrandMark } from "../components/BrandMark";
import { useStore } from "../store";

function Waiting() {
  const s = useStore();
  return (
    <div class="signin-page">
      <div class="card signin-card waiting-card">
        <BrandMark size="large" wordmark={false} />
        <LoaderCircle class="spin" size={28} />
        <h1 class="signin-title">Waiting for sign-in</h1>
        <p class="muted center">
          Complete authentication in your browser (email, password, or passkey). This app continues automatically when
          you finish. You can close the browser tab afterward.
        </p>
        {s.trimmedOrigin.value && <p class="mono small faint">{s.trimmedOrigin.value}</p>}
        <button class="btn btn-secondary btn-full" onClick={() => s.cancelOAuth()}>
          Cancel sign-in
        </button>
      </div>
    </div>
  );
}

export function SignIn() {
  const s = useStore();
  if (s.oauthWaiting.value) return <Waiting />;
  const busy = s.busy.value !== null;
  const open = s.showLabPaste.value;
  return (
    <div class="signin-page">
      <div class="card signin-card">
        <BrandMark size="large" />
        <h1 class="signin-title">Sign in to Kestrovan</h1>
        <p class="muted">Enter your work email</p>
        <form
          class="signin-form"
          onSubmit={(e) => {
            e.preventDefault();
            if (!busy && s.trimmedOrigin.value) void s.startOAuth();
          }}
        >
          <label class="field-label" for="server-url">
            Server URL
          </label>
          <input
            id="server-url"
            class="input"
            type="text"
            inputMode="url"
            name="url"
            autocomplete="url"
            spellcheck={false}
            placeholder="https://broker.example.com"
            value={s.origin.value}
            onInput={(e) => (s.origin.value = (e.currentTarget as HTMLInputElement).value)}
          />
          <button class="btn btn-primary btn-full" type="submit" disabled={busy || !s.trimmedOrigin.value}>
            Continue
          </button>
        </form>
        <p class="faint small center">Opens your browser to sign in (passkey, password, or TOTP).</p>
        {s.labMode && (
          <div class="lab">
            <button class="btn-text" aria-expanded={open} onClick={() => (s.showLabPaste.value = !open)}>
              {open ? "▾ Lab fallback: paste token" : "▸ Lab fallback: paste token"}
            </button>
            {open && (
              <div class="lab-paste">
                <p class="warn small">Lab only. Product builds use browser OAuth.</p>
                <textarea
                  class="input mono lab-token"
                  aria-label="User token"
                  value={s.labToken.value}
                  onInput={(e) => (s.labToken.value = (e.currentTarget as HTMLTextAreaElement).value)}
                />
                <button
                  class="btn btn-secondary"
                  disabled={busy || s.labToken.value.trim() === ""}
                  onClick={() => void s.enrollWithToken()}
                >
                  Enroll with pasted token
                </button>
              </div>
            )}
          </div>
        )}
      </div>
      {s.error.value ? (
        <p class="signin-message danger" role="alert">
          {s.error.value}
        </p>
      ) : (
        s.note.value && (
          <p class="signin-message note" role="status">
            {s.note.value}
          </p>
        )
      )}
    </div>
  );
}
