// The message banner: the error in the danger style, else the note.

import { useStore } from "../store";

export function Banner() {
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
