#pragma once
// The core's user-facing words that name the computer and its sign-in, for
// each desktop system the app is built for; the pages keep theirs in
// ui/src/lib/platformWords.ts. This build speaks Linux.
#include <string_view>

namespace kestrovan::app {

struct PlatformWords {
    // The error of local confirmation when the system has no way to ask.
    std::string_view presence_unavailable;
};

inline constexpr PlatformWords kMacWords = {
    "biometric_unavailable: no Touch ID / Hello available on this device. Switch approval "
    "method to Simple or Confirm in Approvals settings.",
};

inline constexpr PlatformWords kLinuxWords = {
    "biometric_unavailable: no system authentication (polkit) available on this computer. "
    "Switch approval method to Simple or Confirm in Approvals settings.",
};

inline constexpr const PlatformWords& kWords = kLinuxWords;

} // namespace kestrovan::app
