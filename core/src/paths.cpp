#include "kestrovan/paths.hpp"

namespace kestrovan::paths {

std::string join_path(std::string_view base, std::string_view path) {
    while (!base.empty() && base.back() == '/')
        base.remove_suffix(1);
    std::string out(base);
    if (!path.starts_with('/'))
        out += '/';
    out += path;
    return out;
}

} // namespace kestrovan::paths
