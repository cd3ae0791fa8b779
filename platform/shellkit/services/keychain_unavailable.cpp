#include "kestrovan/platform/system_services.hpp"

namespace kestrovan::platform {

// Built when no Secret Service keychain implementation is part of the tree.
std::expected<std::unique_ptr<app::Keychain>, std::string> make_system_keychain() {
    return std::unexpected(std::string("no system keychain in this build"));
}

} // namespace kestrovan::platform
