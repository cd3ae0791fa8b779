#pragma once
// The system's own keychain and presence confirmation, as the shells use them.
// Which implementation backs each is chosen in CMake.
#include "kestrovan/app/platform.hpp"

#include <expected>
#include <memory>
#include <string>

namespace kestrovan::platform {

// The Secret Service keychain of the session, or why there is none.
std::expected<std::unique_ptr<app::Keychain>, std::string> make_system_keychain();

// polkit confirmation through the session's authentication agent.
std::unique_ptr<app::LocalPresence> make_system_presence();

} // namespace kestrovan::platform
