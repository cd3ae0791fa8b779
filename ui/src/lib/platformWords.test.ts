import { describe, expect, it } from "vitest";
import { LINUX_WORDS, MACOS_WORDS, WORDS } from "./platformWords";

describe("platform words", () => {
  it("this build speaks Linux and names neither the Mac nor its sign-in", () => {
    expect(WORDS).toBe(LINUX_WORDS);
    for (const [key, text] of Object.entries(LINUX_WORDS)) {
      for (const word of ["Mac", "Touch ID", "Hello", "menu bar"]) {
        expect(text, key).not.toContain(word);
      }
    }
    // Every word has its macOS counterpart.
    expect(Object.keys(MACOS_WORDS)).toEqual(Object.keys(LINUX_WORDS));
  });
});
