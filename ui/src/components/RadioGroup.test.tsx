import { fireEvent, render, screen } from "@testing-library/preact";
import { useState } from "preact/hooks";
import { describe, expect, it } from "vitest";
import { RadioGroup } from "./RadioGroup";

const OPTIONS = [0, 15, 30, 60].map((m) => ({ value: m, content: m === 0 ? "Once" : `${m} min` }));

function Harness(props: { initial: number; disabled?: boolean }) {
  const [value, setValue] = useState(props.initial);
  return (
    <RadioGroup
      label="Quiet"
      class="chips"
      itemClass={(on) => (on ? "chip chip-on" : "chip")}
      value={value}
      options={OPTIONS}
      disabled={props.disabled}
      onChange={setValue}
    />
  );
}

const radios = () => screen.getAllByRole("radio");
const checked = () => radios().find((r) => r.getAttribute("aria-checked") === "true")?.textContent;

describe("radio group", () => {
  it("is one tab stop: the chosen item, or the first when none is chosen", () => {
    const { unmount } = render(<Harness initial={30} />);
    expect(screen.getByRole("radiogroup", { name: "Quiet" })).toBeTruthy();
    expect(radios().map((r) => r.tabIndex)).toEqual([-1, -1, 0, -1]);
    unmount();
    render(<Harness initial={7} />);
    expect(radios().map((r) => r.tabIndex)).toEqual([0, -1, -1, -1]);
  });

  it.each([
    ["ArrowRight", "15 min", "30 min"],
    ["ArrowDown", "15 min", "30 min"],
    ["ArrowLeft", "15 min", "Once"],
    ["ArrowUp", "Once", "60 min"],
    ["ArrowRight", "60 min", "Once"],
    ["Home", "30 min", "Once"],
    ["End", "15 min", "60 min"],
  ])("%s from %s chooses and focuses %s", (key, from, to) => {
    const start = OPTIONS.find((o) => o.content === from)!.value;
    render(<Harness initial={start} />);
    const item = screen.getByRole("radio", { name: from });
    item.focus();
    fireEvent.keyDown(item, { key });
    expect(checked()).toBe(to);
    expect(document.activeElement?.textContent).toBe(to);
    expect(
      radios()
        .filter((r) => r.tabIndex === 0)
        .map((r) => r.textContent),
    ).toEqual([to]);
  });

  it("ignores other keys and does nothing while disabled", () => {
    render(<Harness initial={15} disabled />);
    const item = screen.getByRole("radio", { name: "15 min" });
    fireEvent.keyDown(item, { key: "ArrowRight" });
    fireEvent.keyDown(item, { key: "a" });
    expect(checked()).toBe("15 min");
  });
});
