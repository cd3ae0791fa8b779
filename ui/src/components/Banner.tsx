// The message banners: the pending watcher's state, then the outcome of what
// the user did (the error in the danger style, else the note).

import { useStore } from "../store";
import { WatchBanner } from "./WatchBanner";

export function Banner() {
  return (
    <>
      <WatchBanner />
      <ActionBanner />
    </>
  );
}

function ActionBanner() {
  const s = useStore();
  if (s.error.value)
    return (
      <div class="banner banner-error" role="alert">
        {s.error.value}
      </div>
    );
  if (s.note.value)
    return (
      <div class="banner banner-note" role="status">
        {s.note.value}
      </div>
    );
  return null;
}
