/*
 * Joins two path pieces and finds the user's home directory, from HOME or else from the password
 * database. An empty path means no usable home was found.
 */
#include "kestrovan/paths.hpp"

#include <cstdlib>
#include <filesystem>
#include <pwd.h>
#include <string>
#include <string_view>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace kestrovan::paths {

// A base of "/" is stripped to nothing, so "/" and "a" still give "/a".
std::string join_path(std::string_view base, std::string_view path) {
    while (!base.empty() && base.back() == '/')
        base.remove_suffix(1);
    std::string out(base);
    if (!path.starts_with('/'))
        out += '/';
    out += path;
    return out;
}

std::filesystem::path home_directory() {
    std::string home;
    // A relative HOME is ignored, and the password database decides instead.
    if (const char* env = std::getenv("HOME"); env != nullptr && env[0] == '/') {
        home = env;
    } else {
        std::vector<char> buf(16384);
        passwd pw{};
        passwd* found = nullptr;
        if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
            found->pw_dir && found->pw_dir[0] == '/')
            home = found->pw_dir;
    }
    if (home.empty())
        return {};
    std::error_code ec;
    std::filesystem::path resolved = std::filesystem::weakly_canonical(home, ec);
    return ec ? std::filesystem::path() : resolved;
}

} // namespace kestrovan::paths
