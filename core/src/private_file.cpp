/*
 * Reads and replaces small files that only their owner may access. A replacement is written in
 * full to a temporary file under a directory lock and then renamed over the target, so a reader
 * sees the old contents or the new, not a mixture. Failures come back as text naming the path and
 * the system error.
 */
#include "kestrovan/private_file.hpp"

#include "atomic_file.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace kestrovan::private_file {

namespace fs = std::filesystem;

namespace {

std::string failure(std::string_view what, const fs::path& path, int err) {
    return std::string(what) + " " + path.string() + ": " + std::strerror(err);
}

} // namespace

std::expected<std::optional<std::string>, std::string> read(const fs::path& path) {
    auto contents = atomic_file::read_file(path.string());
    if (!contents) {
        return std::unexpected(failure("cannot read", path, contents.error()));
    }
    // A missing file is a normal result, nullopt, and differs from an empty file, which gives an
    // empty string.
    if (!contents->stamp.exists) {
        return std::optional<std::string>{};
    }
    return std::optional<std::string>(std::move(contents->data));
}

std::expected<void, std::string> replace(const fs::path& path, std::string_view data) {
    const fs::path dir = path.parent_path();
    std::error_code ec;
    if (fs::create_directories(dir, ec); ec) {
        return std::unexpected(failure("cannot create", dir, ec.value()));
    }
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    // Taken before the cleanup, which could otherwise delete the temporary file of another writer.
    auto lock = atomic_file::DirectoryLock::take(dir);
    if (!lock) {
        return std::unexpected(failure("cannot lock", dir, lock.error()));
    }
    // Placed beside the target because rename cannot cross file systems.
    const std::string companion = path.string() + ".kv-tmp";
    atomic_file::remove_stale_temps(*lock, fs::path(companion).filename().string());
    auto temp = atomic_file::write_temp(companion, data, 0600);
    if (!temp) {
        return std::unexpected(failure("cannot write", temp.error().first, temp.error().second));
    }
    if (std::rename(temp->c_str(), path.c_str()) != 0) {
        // Saved first, since std::remove may overwrite errno.
        const int err = errno;
        std::remove(temp->c_str());
        return std::unexpected(failure("cannot replace", path, err));
    }
    lock->sync();
    return {};
}

} // namespace kestrovan::private_file
