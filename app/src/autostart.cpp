/*
 * Turns starting at login on and off by writing or removing a desktop entry in the user's
 * autostart folder. The constructor settles the folder and the running program's path; set_enabled
 * builds the entry from them, writes it to a temporary file and renames that into place. The
 * program is checked before any folder or file is created, so a refusal leaves the disk as it was.
 * No flag is kept in memory: enabled() looks for the file each time.
 */
#include "kestrovan/app/autostart.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace kestrovan::app {

namespace fs = std::filesystem;

namespace {

// What the kernel appends to /proc/self/exe once the file is gone.
constexpr std::string_view kDeletedMark = " (deleted)";

fs::path default_folder() {
    // A relative XDG_CONFIG_HOME is passed over like an unset or empty one, as the base directory
    // specification asks.
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/') {
        return fs::path(config) / "autostart";
    }
    const char* home = std::getenv("HOME");
    return fs::path(home ? home : "") / ".config" / "autostart";
}

std::string running_program() {
    std::error_code ec;
    auto self = fs::read_symlink("/proc/self/exe", ec);
    // The bare name used when the link cannot be read has no folder, so it counts neither as
    // installed nor as a full path, and turning autostart on then ends in an error.
    return ec ? std::string(kInstalledProgramName) : self.string();
}

bool has_control_character(std::string_view text) {
    // The bytes are taken as unsigned: with a signed char, the bytes of UTF-8 letters would be
    // negative and count as below 0x20.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            return true;
        }
    }
    return false;
}

// Every file and folder from the root down to `program`: there, owned by
// root or the user, and not writable by every user.
std::expected<void, std::string> check_owners(const fs::path& program) {
    const uid_t user = geteuid();
    // For /opt/app/run the list becomes /, /opt, /opt/app and /opt/app/run. Folders count as well
    // as the file, because whoever can change a folder can put another file in its place.
    fs::path at = program.root_path();
    std::vector<fs::path> steps{at};
    for (const auto& part : program.relative_path()) {
        at /= part;
        steps.push_back(at);
    }
    for (const auto& step : steps) {
        struct stat st {};
        // lstat looks at the entry itself and not at what a link leads to. The caller passes a
        // resolved path, so each step is a real folder or file.
        if (lstat(step.c_str(), &st) != 0) {
            return std::unexpected(step.string() + " is not there");
        }
        if (st.st_uid != 0 && st.st_uid != user) {
            return std::unexpected(step.string() + " belongs to another user");
        }
        // The sticky bit makes no difference: a program under a folder with mode 1777, as /tmp
        // usually has, is refused.
        if ((st.st_mode & S_IWOTH) != 0) {
            return std::unexpected(step.string() + " may be changed by every user");
        }
    }
    return {};
}

} // namespace

// Compares the text of the path only; the disk is not consulted.
bool is_installed_program(const fs::path& program) {
    const auto folder = program.parent_path();
    return program.filename() == kInstalledProgramName &&
           (folder == "/usr/bin" || folder == "/usr/local/bin");
}

std::string desktop_exec_argument(std::string_view program) {
    std::string out;
    // An empty argument is not plain, so it comes out as a pair of quotes and does not vanish from
    // the command line.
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
    // Quoted: ", `, $ and \ take a backslash; then the key file's own
    // escaping doubles every backslash and writes line feed, tab and
    // carriage return as \n, \t and \r; % is doubled for field codes.
    out += '"';
    // Both layers of escaping are applied in one pass: /opt/my $app becomes "/opt/my \\$app" in
    // the file.
    for (char c : program) {
        if (c == '"' || c == '`' || c == '$') {
            out += "\\\\";
            out += c;
        } else if (c == '\\') {
            // One backslash becomes four: two for the quoting, each doubled again for the key
            // file.
            out += "\\\\\\\\";
        } else if (c == '%') {
            out += "%%";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

std::expected<std::string, std::string> check_autostart_program(const std::string& program) {
    const std::string refused = "cannot start at login from this copy of the app: ";
    // Comes first because the messages below quote the given path.
    if (has_control_character(program)) {
        return std::unexpected(refused + "its path has control characters");
    }
    // A file whose real name ends this way is refused too, as the text alone cannot tell the two
    // apart.
    if (program.ends_with(kDeletedMark)) {
        return std::unexpected(refused + "it was removed or replaced since it started");
    }
    const fs::path path(program);
    if (!path.is_absolute()) {
        return std::unexpected(refused + program + " is not a full path");
    }
    // The folders that are checked are those the login starts it from.
    std::error_code ec;
    // canonical also fails for a path that does not exist. The resolved path is what gets checked
    // and returned, so the entry names the file itself and not a link that may later lead
    // elsewhere.
    const fs::path real = fs::canonical(path, ec);
    if (ec) {
        return std::unexpected(refused + program + " is not there");
    }
    if (auto owners = check_owners(real); !owners) {
        return std::unexpected(refused + owners.error());
    }
    return real.string();
}

std::expected<std::string, std::string> autostart_entry(const std::string& program) {
    std::string exec;
    std::string try_exec;
    // An installed program is entered by its bare name and left to the login's search path.
    // TryExec lets the desktop ignore the entry once the program is uninstalled; other copies get
    // no such line.
    if (is_installed_program(program)) {
        exec = std::string(kInstalledProgramName);
        try_exec = "TryExec=" + exec + "\n";
    } else if (auto checked = check_autostart_program(program); !checked) {
        return std::unexpected(checked.error());
    } else {
        exec = desktop_exec_argument(*checked);
    }
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Kestrovan Desktop\n"
           "Comment=Approve requests on this computer\n" +
           try_exec + "Exec=" + exec + " " + std::string(kAutostartArgument) +
           "\n"
           "Icon=ca.kestrovan.Desktop\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

Autostart::Autostart() : folder_(default_folder()), program_(running_program()) {}

bool Autostart::enabled() const {
    std::error_code ec;
    // With the error code overload a folder that cannot be read counts as off and does not throw.
    return fs::is_regular_file(entry_path(), ec);
}

std::expected<void, std::string> Autostart::set_enabled(bool enabled) {
    std::error_code ec;
    const auto path = entry_path();
    if (!enabled) {
        // Removing a file that is not there is no error, so turning autostart off twice succeeds.
        fs::remove(path, ec);
        if (ec) {
            return std::unexpected("cannot remove " + path.string() + ": " + ec.message());
        }
        return {};
    }
    auto text = autostart_entry(program_);
    if (!text) {
        return std::unexpected(text.error());
    }
    fs::create_directories(folder_, ec);
    if (ec) {
        return std::unexpected("cannot create " + folder_.string() + ": " + ec.message());
    }
    // Written beside and renamed, so a login never reads half an entry. The
    // new file is created here and now: nothing placed beforehand (a link to
    // another file) is followed or written through.
    const auto temporary = folder_ / (std::string(kAutostartFileName) + ".new");
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = open(temporary.c_str(), kFlags, 0644);
    if (fd < 0 && errno == EEXIST) {
        // The result is not looked at: if the leftover could not be removed, the second open fails
        // as well and is reported below.
        fs::remove(temporary, ec); // left by an earlier write that stopped
        fd = open(temporary.c_str(), kFlags, 0644);
    }
    if (fd < 0) {
        return std::unexpected("cannot write " + path.string() + ": " + std::strerror(errno));
    }
    std::string_view rest = *text;
    // write may take only part of the text, so the loop goes on with what is left.
    while (!rest.empty()) {
        const ssize_t n = write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A return of 0 sets no errno and is reported as EIO. The errno of a real failure is saved
        // first, since close and remove may overwrite it.
        if (n <= 0) {
            const int error = errno;
            close(fd);
            fs::remove(temporary, ec);
            return std::unexpected("cannot write " + path.string() + ": " +
                                   std::strerror(n < 0 ? error : EIO));
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // Some file systems report a failed write only on close, so this is checked before the rename
    // can replace a good entry.
    if (close(fd) != 0) {
        const int error = errno;
        fs::remove(temporary, ec);
        return std::unexpected("cannot write " + path.string() + ": " + std::strerror(error));
    }
    fs::rename(temporary, path, ec);
    if (ec) {
        fs::remove(temporary, ec);
        return std::unexpected("cannot write " + path.string() + ": " + ec.message());
    }
    return {};
}

} // namespace kestrovan::app
