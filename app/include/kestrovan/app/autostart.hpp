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
// The installed program's name, which the entry runs from PATH.
inline constexpr std::string_view kInstalledProgramName = "kestrovan-desktop";

// Whether `program` is the copy a package installs, in the system's program
// folders (/usr/bin, /usr/local/bin), which the session's PATH finds.
bool is_installed_program(const std::filesystem::path& program);

// `program` quoted as the Exec key of a desktop entry wants it, escaped for
// the key file (a line feed, tab or carriage return never ends the line).
std::string desktop_exec_argument(std::string_view program);

// Whether the desktop session may start `program` (an absolute path) at
// every login: its path without links, or an error that says why not.
// Refused: control characters, a program that was deleted or replaced since
// it started (" (deleted)"), and a file or folder on its path that is not
// there, that another user owns (other than root), or that every user may
// write, since whoever can replace the file then runs as the user at each
// login.
std::expected<std::string, std::string> check_autostart_program(const std::string& program);

// The text of the entry that starts `program` at login. The installed copy
// is started by name (with TryExec, so that an uninstalled app is skipped
// quietly); any other copy by its checked full path.
std::expected<std::string, std::string> autostart_entry(const std::string& program);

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
