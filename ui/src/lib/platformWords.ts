// The words that name the computer, its tray and its sign-in, for each desktop
// system the app is built for. The build picks the table
// (VITE_KESTROVAN_PLATFORM=macos for macOS); Linux otherwise.

export interface PlatformWords {
  /** "this Mac" in running text. */
  thisDevice: string;
  /** The same at the start of a sentence or label. */
  ThisDevice: string;
  /** Where the tray icon lives. */
  tray: string;
  /** How the system confirms the user before a biometric approval. */
  systemCheck: string;
}

export const MACOS_WORDS: PlatformWords = {
  thisDevice: "this Mac",
  ThisDevice: "This Mac",
  tray: "the menu bar tray",
  systemCheck: "Touch ID or device password",
};

export const LINUX_WORDS: PlatformWords = {
  thisDevice: "this computer",
  ThisDevice: "This computer",
  tray: "the tray",
  systemCheck: "Your system password or fingerprint",
};

export const WORDS: PlatformWords = import.meta.env.VITE_KESTROVAN_PLATFORM === "macos" ? MACOS_WORDS : LINUX_WORDS;
