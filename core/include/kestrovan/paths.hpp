#pragma once
// URL join of a broker base and an endpoint path.
#include <string>
#include <string_view>

namespace kestrovan::paths {

// Base without its trailing "/"s, then the path with exactly one leading "/"
// added when missing. Nothing else is normalised ("//x" and queries pass).
std::string join_path(std::string_view base, std::string_view path);

} // namespace kestrovan::paths
