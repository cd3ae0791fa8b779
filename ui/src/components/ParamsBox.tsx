// A call's parameters in a monospace box that scrolls when they are long.
// Once its text overflows, the box is a named tab stop, so the keyboard can
// scroll it and a screen reader says what it holds.

import { useLayoutEffect, useRef, useState } from "preact/hooks";

export function ParamsBox(props: { text: string; label: string; class: string; testId?: string }) {
  const box = useRef<HTMLPreElement>(null);
  const [overflows, setOverflows] = useState(false);
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const measure = () => setOverflows(el.scrollHeight > el.clientHeight || el.scrollWidth > el.clientWidth);
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const watch = new ResizeObserver(measure);
    watch.observe(el);
    return () => watch.disconnect();
  }, [props.text]);
  return (
    <pre
      ref={box}
      class={`params-box mono ${props.class}`}
      role="region"
      aria-label={props.label}
      tabIndex={overflows ? 0 : undefined}
      data-testid={props.testId}
    >
      {props.text}
    </pre>
  );
}
