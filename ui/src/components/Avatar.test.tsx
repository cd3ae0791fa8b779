import { act, fireEvent, render, screen } from "@testing-library/preact";
import { describe, expect, it, vi } from "vitest";

const pending: Record<string, (url: string | null) => void> = {};
vi.mock("../lib/avatar", async (orig) => ({
  ...(await orig<typeof import("../lib/avatar")>()),
  gravatarUrl: (email: string) => new Promise((resolve) => (pending[email] = resolve)),
}));

const { Avatar } = await import("./Avatar");

describe("Avatar", () => {
  it("keeps the initials until the picture loads, and drops a late picture of an older e-mail", async () => {
    const { rerender } = render(<Avatar name="Night Shift" email="old@x.test" size={40} />);
    expect(screen.getByText("NS").style.visibility).toBe("visible");
    rerender(<Avatar name="Night Shift" email="new@x.test" size={40} />);
    await act(async () => pending["old@x.test"]("https://img/old"));
    expect(document.querySelector("img")).toBeNull();
    await act(async () => pending["new@x.test"]("https://img/new"));
    const img = document.querySelector("img")!;
    expect(img.getAttribute("src")).toBe("https://img/new");
    expect(img.getAttribute("referrerpolicy")).toBe("no-referrer");
    expect(screen.getByText("NS").style.visibility).toBe("visible");
    fireEvent.load(img);
    expect(screen.getByText("NS").style.visibility).toBe("hidden");
    fireEvent.error(img);
    expect(screen.getByText("NS").style.visibility).toBe("visible");
  });
});
