/*
 * Backs the presence confirmation with polkit; each call hands the caller a new object.
 */
#include "kestrovan/platform/polkit_presence.hpp"
#include "kestrovan/platform/system_services.hpp"

namespace kestrovan::platform {

std::unique_ptr<app::LocalPresence> make_system_presence() {
    return std::make_unique<PolkitPresence>();
}

} // namespace kestrovan::platform
