// A group of chips or cards of which exactly one is chosen, with the keyboard
// behaviour of a radio group: the group is one tab stop (the chosen item),
// the arrow keys move to the next or previous item and choose it, wrapping at
// the ends, and Home and End choose the first and the last.

import type { ComponentChildren } from "preact";
import { useRef } from "preact/hooks";

export interface RadioOption<T> {
  value: T;
  content: ComponentChildren;
  /** The accessible name when the content says more than the name. */
  label?: string;
}

const STEP: Record<string, (i: number, n: number) => number> = {
  ArrowRight: (i, n) => (i + 1) % n,
  ArrowDown: (i, n) => (i + 1) % n,
  ArrowLeft: (i, n) => (i - 1 + n) % n,
  ArrowUp: (i, n) => (i - 1 + n) % n,
  Home: () => 0,
  End: (_, n) => n - 1,
};

export function RadioGroup<T>(props: {
  label: string;
  value: T;
  options: readonly RadioOption<T>[];
  onChange: (value: T) => void;
  disabled?: boolean;
  class: string;
  itemClass: (checked: boolean) => string;
}) {
  const group = useRef<HTMLDivElement>(null);
  const { options, value } = props;
  const chosen = options.findIndex((o) => o.value === value);
  const tabStop = chosen >= 0 ? chosen : 0;

  const onKeyDown = (e: KeyboardEvent) => {
    const step = STEP[e.key];
    if (!step || props.disabled || options.length === 0) return;
    const buttons = Array.from(group.current?.querySelectorAll<HTMLButtonElement>("[role=radio]") ?? []);
    const from = buttons.indexOf(e.target as HTMLButtonElement);
    if (from < 0) return;
    e.preventDefault();
    const to = step(from, options.length);
    props.onChange(options[to]!.value);
    buttons[to]?.focus();
  };

  return (
    <div class={props.class} role="radiogroup" aria-label={props.label} ref={group} onKeyDown={onKeyDown}>
      {options.map((o, i) => {
        const checked = i === chosen;
        return (
          <button
            key={String(o.value)}
            type="button"
            role="radio"
            aria-checked={checked}
            aria-label={o.label}
            tabIndex={i === tabStop ? 0 : -1}
            class={props.itemClass(checked)}
            disabled={props.disabled}
            onClick={() => props.onChange(o.value)}
          >
            {o.content}
          </button>
        );
      })}
    </div>
  );
}
