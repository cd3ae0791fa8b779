#pragma once
// The tray icon as a StatusNotifierItem on the session bus: the item object
// with its properties and Activate method, registered with the
// StatusNotifierWatcher, and its menu exported with libdbusmenu.
#include "kestrovan/app/platform.hpp"

#include <expected>
#include <memory>
#include <span>
#include <string>

namespace kestrovan::platform {

inline constexpr const char* kTrayItemPath = "/StatusNotifierItem";
inline constexpr const char* kTrayMenuPath = "/StatusNotifierItem/Menu";
// The menu property that carries the core's id of each item.
inline constexpr const char* kMenuIdProperty = "x-kestrovan-id";

struct TrayGlyph {
    std::span<const unsigned char> png; // a small RGBA PNG
};

// Creates and registers the item; on the main thread. An error when there is
// no session bus or no watcher on it.
std::expected<std::unique_ptr<app::TrayHost>, std::string>
create_sni_tray(app::TrayIconSpec spec, std::string title, TrayGlyph glyph);

// The icon name the item shows: none when the glyph decodes (its pixels are
// shown), else the application's default window icon.
std::string tray_icon_name(TrayGlyph glyph);

// "_" marks a mnemonic in menu labels: doubled, it shows as itself.
std::string escape_menu_label(std::string_view text);

} // namespace kestrovan::platform
