#include "kestrovan/app/autostart.hpp"

#include <cstdlib>
#include <fstream>
#include <system_error>

namespace kestrovan::app {

namespace fs = std::filesystem;

namespace {

fs::path default_folder() {
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/') {
        return fs::path(config) / "autostart";
    }
    const char* home = std::getenv("HOME");
    return fs::path(home ? home : "") / ".config" / "autostart";
}

std::string running_program() {
    std::error_code ec;
    auto self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string("kestrovan-desktop") : self.string();
}

} // namespace

std::string desktop_exec_argument(std::string_view program) {
    std::string out;
    bool plain = !program.empty();
    for (char c : program) {
        const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '/' || c == '.' || c == '_' || c == '-' ||
                          c == '+';
        plain = plain && safe;
    }
    if (plain) {
        return std::string(program);
    }
    // Quoted: ", `, $ and \ take a backslash; then the value's own escaping
    // doubles every backslash, and % is doubled for field codes.
    out += '"';
    for (char c : program) {
        if (c == '"' || c == '`' || c == '$') {
            out += "\\\\";
            out += c;
        } else if (c == '\\') {
            out += "\\\\\\\\";
        } else if (c == '%') {
            out += "%%";
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

std::string autostart_entry(std::string_view program) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Kestrovan Desktop\n"
           "Comment=Approve requests on this computer\n"
           "Exec=" +
           desktop_exec_argument(program) + " " + std::string(kAutostartArgument) +
           "\n"
           "Icon=ca.kestrovan.Desktop\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

Autostart::Autostart() : folder_(default_folder()), program_(running_program()) {}

bool Autostart::enabled() const {
    std::error_code ec;
    return fs::is_regular_file(entry_path(), ec);
}

std::expected<void, std::string> Autostart::set_enabled(bool enabled) {
    std::error_code ec;
    const auto path = entry_path();
    if (!enabled) {
        fs::remove(path, ec);
        if (ec) {
            return std::unexpected("cannot remove " + path.string() + ": " + ec.message());
        }
        return {};
    }
    fs::create_directories(folder_, ec);
    if (ec) {
        return std::unexpected("cannot create " + folder_.string() + ": " + ec.message());
    }
    // Written beside and renamed, so a login never reads half an entry.
    const auto temporary = folder_ / (std::string(kAutostartFileName) + ".new");
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << autostart_entry(program_);
        if (!out.flush()) {
            fs::remove(temporary, ec);
            return std::unexpected("cannot write " + path.string());
        }
    }
    fs::rename(temporary, path, ec);
    if (ec) {
        fs::remove(temporary, ec);
        return std::unexpected("cannot write " + path.string() + ": " + ec.message());
    }
    return {};
}

} // namespace kestrovan::app
