#pragma once
// URL join of a broker base and an endpoint path; the user's home directory.
#include <filesystem>
#include <string>
#include <string_view>

namespace kestrovan::paths {

// Base without its trailing "/"s, then the path with exactly one leading "/"
// added when missing. Nothing else is normalised ("//x" and queries pass).
std::string join_path(std::string_view base, std::string_view path);

// The user's home directory with links resolved: $HOME when it is absolute,
// else the password database's entry; empty when there is none.
std::filesystem::path home_directory();

} // namespace kestrovan::paths
