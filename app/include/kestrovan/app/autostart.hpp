#pragma once
// Start at login: the desktop entry in the user's autostart folder. Whether
// it is on is read from the file each time, so removing it by hand shows.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestrovan::app {

inline constexpr std::string_view kAutostartFileName = "ca.kestrovan.Desktop.desktop";
// The argument the entry starts the app with: it then starts with its main
// window hidden when the tray is there to bring it back.
inline constexpr std::string_view kAutostartArgument = "--autostart";

// `program` quoted as the Exec key of a desktop entry wants it.
std::string desktop_exec_argument(std::string_view program);

// The text of the entry that starts `program` at login.
std::string autostart_entry(std::string_view program);

class Autostart {
public:
    // $XDG_CONFIG_HOME/autostart (else ~/.config/autostart), and the running
    // program.
    Autostart();
    Autostart(std::filesystem::path folder, std::string program)
        : folder_(std::move(folder)), program_(std::move(program)) {}

    std::filesystem::path entry_path() const { return folder_ / kAutostartFileName; }
    bool enabled() const;
    std::expected<void, std::string> set_enabled(bool enabled);

private:
    std::filesystem::path folder_;
    std::string program_;
};

} // namespace kestrovan::app
