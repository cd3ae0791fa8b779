// Round avatar: initials on the accent tint, covered by the Gravatar picture
// once it has loaded. Late digests and pictures of an older e-mail or size are
// discarded.

import { useEffect, useState } from "preact/hooks";
import { gravatarUrl, initials } from "../lib/avatar";

export function Avatar(props: {
  name?: string | null;
  identityId?: string | null;
  email?: string | null;
  size: number;
  textSize?: number;
  class?: string;
}) {
  const { size } = props;
  const [url, setUrl] = useState<string | null>(null);
  const [loaded, setLoaded] = useState(false);

  useEffect(() => {
    let current = true;
    setUrl(null);
    setLoaded(false);
    gravatarUrl(props.email, size)
      .then((u) => {
        if (current) setUrl(u);
      })
      .catch(() => undefined);
    return () => {
      current = false;
    };
  }, [props.email, size]);

  const fontSize = props.textSize ?? (size >= 40 ? 13 : 11);
  return (
    <span
      class={`avatar ${props.class ?? ""}`}
      style={{ width: `${size}px`, height: `${size}px`, minWidth: `${size}px` }}
      data-testid="avatar"
    >
      <span class="avatar-initials" style={{ fontSize: `${fontSize}px`, visibility: loaded ? "hidden" : "visible" }}>
        {initials(props.name, props.identityId)}
      </span>
      {url && (
        <img
          key={url}
          class="avatar-img"
          src={url}
          alt=""
          referrerpolicy="no-referrer"
          decoding="async"
          style={{ visibility: loaded ? "visible" : "hidden" }}
          onLoad={() => setLoaded(true)}
          onError={() => setLoaded(false)}
        />
      )}
    </span>
  );
}
