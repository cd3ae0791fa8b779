#include "kestrovan/connect.hpp"

#include "json_fields.hpp"
#include "kestrovan/text.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrovan::connect {

using json_fields::Reader;
using nlohmann::json;
using nlohmann::ordered_json;

// ---- records ----------------------------------------------------------------

std::expected<ConnectClientTarget, std::string> ConnectClientTarget::from_json(const json& j) {
    auto r = Reader::of(j);
    if (!r)
        return std::unexpected(r.error());
    ConnectClientTarget t;
    KESTROVAN_READ(t.id, r->required_string("id"));
    KESTROVAN_READ(t.label, r->required_string("label"));
    KESTROVAN_READ(t.config_path, r->required_string("config_path"));
    KESTROVAN_READ(t.merge_key, r->required_string("merge_key"));
    KESTROVAN_READ(t.server_name, r->required_string("server_name"));
    KESTROVAN_READ(t.format, r->string_or_empty("format"));
    return t;
}

ordered_json ConnectClientTarget::to_json() const {
    ordered_json j = ordered_json::object();
    j["id"] = id;
    j["label"] = label;
    j["config_path"] = config_path;
    j["merge_key"] = merge_key;
    j["server_name"] = server_name;
    j["format"] = format;
    return j;
}

std::expected<ConnectRecipe, std::string> ConnectRecipe::from_json(const json& j) {
    auto r = Reader::of(j);
    if (!r)
        return std::unexpected(r.error());
    ConnectRecipe recipe;
    KESTROVAN_READ(recipe.profile_id, r->required_string("profile_id"));
    KESTROVAN_READ(recipe.server_name, r->required_string("server_name"));
    const json* entry = r->find("entry");
    if (entry == nullptr)
        return std::unexpected(Reader::missing("entry"));
    recipe.entry = *entry;
    if (const json* clients = r->find("clients"); clients && !clients->is_null()) {
        if (!clients->is_array())
            return std::unexpected(Reader::wrong_type("clients", "an array", *clients));
        for (const json& c : *clients) {
            auto target = ConnectClientTarget::from_json(c);
            if (!target)
                return std::unexpected("clients: " + target.error());
            recipe.clients.push_back(std::move(*target));
        }
    }
    KESTROVAN_READ(recipe.note, r->string_or_empty("note"));
    return recipe;
}

ordered_json ConnectRecipe::to_json() const {
    ordered_json j = ordered_json::object();
    j["profile_id"] = profile_id;
    j["server_name"] = server_name;
    j["entry"] = ordered_json(entry);
    ordered_json list = ordered_json::array();
    for (const auto& c : clients)
        list.push_back(c.to_json());
    j["clients"] = std::move(list);
    j["note"] = note;
    return j;
}

ordered_json ConnectApplyResult::to_json() const {
    ordered_json j = ordered_json::object();
    j["client_id"] = client_id;
    j["config_path"] = config_path;
    j["status"] = status;
    if (detail)
        j["detail"] = *detail;
    return j;
}

ConnectApplyError ConnectApplyError::io(std::string path, std::string system_error) {
    return {Kind::Io, std::move(path), std::move(system_error)};
}
ConnectApplyError ConnectApplyError::json(std::string path, std::string message) {
    return {Kind::Json, std::move(path), std::move(message)};
}
ConnectApplyError ConnectApplyError::invalid_recipe(std::string message) {
    return {Kind::InvalidRecipe, {}, std::move(message)};
}
ConnectApplyError ConnectApplyError::path_refused(std::string message) {
    return {Kind::PathRefused, {}, std::move(message)};
}

std::string ConnectApplyError::to_string() const {
    switch (kind_) {
    case Kind::Io:
        return "io " + path_ + ": " + message_;
    case Kind::Json:
        return "json " + path_ + ": " + message_;
    case Kind::InvalidRecipe:
        return "invalid recipe: " + message_;
    case Kind::PathRefused:
        return "path refused: " + message_;
    }
    return message_;
}

// ---- fetching ---------------------------------------------------------------

std::expected<ConnectRecipe, http::DesktopClientError> connect_recipe(http::DesktopClient& client,
                                                                      std::string_view user_token) {
    return client.get_json<ConnectRecipe>("/v1/user/connect/recipe", user_token);
}

// ---- merging ----------------------------------------------------------------

std::expected<MergeOutcome, ConnectApplyError> merge_mcp_entry(const std::optional<json>& config,
                                                               std::string_view merge_key,
                                                               std::string_view server_name,
                                                               const json& entry) {
    if (merge_key.empty() || server_name.empty())
        return std::unexpected(
            ConnectApplyError::invalid_recipe("merge_key and server_name required"));
    MergeOutcome out;
    if (!config || config->is_null())
        out.config = json::object();
    else if (config->is_object())
        out.config = *config;
    else
        return std::unexpected(
            ConnectApplyError::invalid_recipe("client config root must be a JSON object"));

    json& section = out.config[std::string(merge_key)];
    bool changed = false;
    if (!section.is_object()) {
        section = json::object();
        changed = true;
    }
    const std::string name(server_name);
    const auto it = section.find(name);
    changed = changed || it == section.end() || *it != entry;
    section[name] = entry;
    out.changed = changed;
    return out;
}

// ---- files ------------------------------------------------------------------

namespace {

std::string errno_text(int err) {
    return std::strerror(err);
}

bool valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        const unsigned char c = *p;
        int len;
        char32_t cp;
        if (c < 0x80) {
            ++p;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (end - p < len)
            return false;
        for (int i = 1; i < len; ++i) {
            if ((p[i] & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
            (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
            return false;
        p += len;
    }
    return true;
}

// Reads the whole file; an errno value on failure.
std::expected<std::string, int> read_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(errno);
    std::string data;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int err = errno;
            ::close(fd);
            return std::unexpected(err);
        }
        if (n == 0)
            break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return data;
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Writes `data` to a fresh `tmp` and flushes it to disk. A file replacing an
// existing one is created private and then given the old permission bits, so
// a configuration holding API keys is never readable by others, not even
// for a moment; a new file gets the default permissions.
std::expected<void, int> write_temp(const std::string& tmp, std::string_view data,
                                    std::optional<mode_t> keep_mode) {
    // A companion left behind by an earlier failure is replaced, not reused
    // with whatever owner and mode it had.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(errno);
    const int fd =
        ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, keep_mode ? 0600 : 0666);
    if (fd < 0)
        return std::unexpected(errno);
    int err = 0;
    if (!write_all(fd, data) || (keep_mode && ::fchmod(fd, *keep_mode) != 0) || ::fsync(fd) != 0)
        err = errno;
    if (::close(fd) != 0 && err == 0)
        err = errno;
    if (err != 0) {
        ::unlink(tmp.c_str());
        return std::unexpected(err);
    }
    return {};
}

// Makes the rename durable. Best effort: the new file is already in place
// and complete, so a failure here does not turn the write into an error.
void sync_directory(const std::filesystem::path& dir) {
    const std::string name = dir.empty() ? std::string(".") : dir.string();
    const int fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

} // namespace

std::string temp_companion_path(std::string_view path) {
    return std::filesystem::path(path).replace_extension("json.kv-tmp").string();
}

std::expected<std::string, ConnectApplyError> validate_config_path(std::string_view path) {
    const std::string_view trimmed = text::trim(path);
    if (trimmed.empty())
        return std::unexpected(ConnectApplyError::path_refused("empty config path"));
    if (trimmed.find("..") != std::string_view::npos)
        return std::unexpected(ConnectApplyError::path_refused("path must not contain .."));
    return std::string(trimmed);
}

std::expected<PathApplyOutcome, ConnectApplyError>
apply_recipe_to_path(std::string_view path_text, std::string_view merge_key,
                     std::string_view server_name, const json& entry) {
    const std::string path(path_text);

    std::optional<json> config;
    std::optional<mode_t> existing_mode;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        existing_mode = st.st_mode & 07777;
        auto data = read_file(path);
        if (!data)
            return std::unexpected(ConnectApplyError::io(path, errno_text(data.error())));
        if (!valid_utf8(*data))
            return std::unexpected(
                ConnectApplyError::io(path, "stream did not contain valid UTF-8"));
        if (!text::trim(*data).empty()) {
            try {
                config = json::parse(*data, nullptr, true, false);
            } catch (const json::exception& e) {
                return std::unexpected(ConnectApplyError::json(path, e.what()));
            }
        }
    }

    auto merged = merge_mcp_entry(config, merge_key, server_name, entry);
    if (!merged)
        return std::unexpected(merged.error());
    if (!merged->changed)
        return PathApplyOutcome{path, "already_registered", std::nullopt};

    const std::filesystem::path target(path);
    if (const auto parent = target.parent_path(); !parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec)
            return std::unexpected(ConnectApplyError::io(path, ec.message()));
    }

    std::string bytes;
    try {
        bytes = merged->config.dump(2);
    } catch (const json::exception& e) {
        return std::unexpected(ConnectApplyError::json(path, e.what()));
    }

    const std::string tmp = temp_companion_path(path);
    if (auto written = write_temp(tmp, bytes, existing_mode); !written)
        return std::unexpected(ConnectApplyError::io(tmp, errno_text(written.error())));
    if (::rename(tmp.c_str(), path.c_str()) != 0)
        return std::unexpected(ConnectApplyError::io(path, errno_text(errno)));
    sync_directory(target.parent_path());
    return PathApplyOutcome{path, "written", std::nullopt};
}

std::expected<std::vector<ConnectApplyResult>, ConnectApplyError>
apply_connect_recipe(const ConnectRecipe& recipe) {
    if (!recipe.entry.is_object())
        return std::unexpected(
            ConnectApplyError::invalid_recipe("recipe.entry must be a JSON object"));
    std::vector<ConnectApplyResult> results;
    for (const auto& target : recipe.clients) {
        if (target.format != "json") {
            results.push_back({target.id, target.config_path, "skipped",
                               "format " + target.format + " not supported by Desktop yet"});
            continue;
        }
        auto path = validate_config_path(target.config_path);
        if (!path)
            return std::unexpected(path.error());
        auto outcome =
            apply_recipe_to_path(*path, target.merge_key, target.server_name, recipe.entry);
        if (!outcome)
            return std::unexpected(outcome.error());
        results.push_back({target.id, std::move(outcome->config_path), std::move(outcome->status),
                           std::move(outcome->detail)});
    }
    return results;
}

} // namespace kestrovan::connect
