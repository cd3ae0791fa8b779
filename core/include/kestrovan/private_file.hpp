#pragma once
// A small file of the user's own (settings, state): read whole, and replaced
// atomically so that a reader never sees half of it, readable by the user
// alone.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrovan::private_file {

// The whole file; none when it is not there; an error text when it cannot be
// read.
std::expected<std::optional<std::string>, std::string> read(const std::filesystem::path& path);

// Makes `data` the whole of `path` (mode 0600), creating its folder (0700)
// when missing. The bytes go to a private companion file flushed to disk,
// which is renamed over `path` while the folder is locked.
std::expected<void, std::string> replace(const std::filesystem::path& path, std::string_view data);

} // namespace kestrovan::private_file
