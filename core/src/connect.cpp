#include "kestrovan/connect.hpp"

#include "json_fields.hpp"
#include "kestrovan/endpoints.hpp"
#include "kestrovan/json_text.hpp"
#include "kestrovan/text.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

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
    return client.get_json<ConnectRecipe>(endpoints::kUserConnectRecipe, user_token);
}

// ---- merging ----------------------------------------------------------------

std::expected<MergeOutcome, ConnectApplyError> merge_mcp_entry(const std::optional<json>& config,
                                                               std::string_view merge_key,
                                                               std::string_view server_name,
                                                               const json& entry) {
    if (merge_key.empty() || server_name.empty())
        return std::unexpected(
            ConnectApplyError::invalid_recipe("merge_key and server_name required"));
    // The file holds the entry under two members; deeper than the reader
    // accepts, every later read of the file would fail.
    if (json_text::depth_of(entry) + 2 > json_text::kMaxDepth)
        return std::unexpected(
            ConnectApplyError::invalid_recipe("the entry would nest the file deeper than " +
                                              std::to_string(json_text::kMaxDepth) + " levels"));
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

namespace fs = std::filesystem;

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

// What identifies one version of a file: device, inode, size and
// modification time; `exists` false when there was no file.
struct FileStamp {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t mtime_sec = 0;
    long mtime_nsec = 0;

    static FileStamp of(const struct stat& st) {
        return {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    }
    bool operator==(const FileStamp&) const = default;
};

// The file now; an errno value when its metadata cannot be read for another
// reason than its absence.
std::expected<FileStamp, int> stamp_now(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0)
        return FileStamp::of(st);
    if (errno == ENOENT || errno == ENOTDIR)
        return FileStamp{};
    return std::unexpected(errno);
}

struct FileContents {
    FileStamp stamp;
    std::string data;
    mode_t mode = 0;
};

// Reads the whole file and the stamp of exactly the version read; an errno
// value on failure. No file gives an empty result that does not exist.
std::expected<FileContents, int> read_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return FileContents{};
        return std::unexpected(errno);
    }
    FileContents out;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(err);
    }
    out.stamp = FileStamp::of(st);
    out.mode = st.st_mode & 07777;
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
        out.data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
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

// Writes `data` to a new file with a unique name beside `target` and flushes
// it to disk with the permission bits `mode`; returns that name, or the
// failed name and an errno value. The file is created private (0600) and only
// then given `mode`, so a configuration holding API keys is never readable by
// others, not even for a moment.
std::expected<std::string, std::pair<std::string, int>>
write_temp(const std::string& target, std::string_view data, mode_t mode) {
    std::string tmp = temp_companion_path(target) + ".XXXXXX";
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(std::pair{temp_companion_path(target), errno});
    int err = 0;
    if (!write_all(fd, data) || ::fchmod(fd, mode) != 0 || ::fsync(fd) != 0)
        err = errno;
    if (::close(fd) != 0 && err == 0)
        err = errno;
    if (err != 0) {
        ::unlink(tmp.c_str());
        return std::unexpected(std::pair{tmp, err});
    }
    return tmp;
}

// An open directory with an exclusive lock on it, released on destruction.
// Every apply to a file in the directory holds it from the first read to the
// rename, so concurrent applies take turns instead of mixing their writes.
class DirectoryLock {
public:
    static std::expected<DirectoryLock, int> take(const fs::path& dir) {
        const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return std::unexpected(errno);
        while (::flock(fd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                const int err = errno;
                ::close(fd);
                return std::unexpected(err);
            }
        }
        return DirectoryLock(fd);
    }
    DirectoryLock(DirectoryLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    DirectoryLock& operator=(DirectoryLock&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0)
                ::close(fd_);
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~DirectoryLock() {
        if (fd_ >= 0)
            ::close(fd_); // releases the lock
    }
    int fd() const { return fd_; }

    // Makes a rename in the directory durable. Best effort: the new file is
    // already in place and complete, so a failure does not fail the write.
    void sync() const { ::fsync(fd_); }

private:
    explicit DirectoryLock(int fd) : fd_(fd) {}
    int fd_;
};

// Removes temporary files that an interrupted earlier apply to `target` left
// behind. Only called with the directory locked, when no apply is writing.
void remove_stale_temps(const DirectoryLock& lock, const fs::path& target) {
    const std::string companion = fs::path(temp_companion_path(target.string())).filename();
    const int fd = ::dup(lock.fd());
    if (fd < 0)
        return;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return;
    }
    ::rewinddir(dir);
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view name = e->d_name;
        const bool stale =
            name == companion || (name.size() == companion.size() + 7 &&
                                  name.starts_with(companion) && name[companion.size()] == '.');
        if (stale)
            ::unlinkat(lock.fd(), e->d_name, 0);
    }
    ::closedir(dir);
}

// The file a configuration path stands for: symbolic links of the last
// component are followed (a link whose target does not exist yet stands for
// that target), and the directories are resolved to their real names. The
// file is written beside its real name, so a linked configuration stays
// linked.
std::expected<fs::path, int> resolve_target(const std::string& path) {
    fs::path current = path;
    for (int hops = 0;; ++hops) {
        if (hops == 40)
            return std::unexpected(ELOOP);
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            break;
        std::string link(PATH_MAX, '\0');
        const ssize_t n = ::readlink(current.c_str(), link.data(), link.size());
        if (n < 0)
            return std::unexpected(errno);
        link.resize(static_cast<std::size_t>(n));
        const fs::path next = link;
        current = next.is_absolute() ? next : current.parent_path() / next;
    }
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(fs::absolute(current, ec), ec);
    if (ec)
        return std::unexpected(ec.value());
    return resolved;
}

// The user's home directory, resolved; empty when there is none.
fs::path home_directory() {
    std::string home;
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
    fs::path resolved = fs::weakly_canonical(home, ec);
    return ec ? fs::path() : resolved;
}

// The exact decimal value of a JSON number token: sign, significant digits
// and the power of ten that scales them.
struct Decimal {
    bool negative = false;
    std::string digits; // no leading or trailing zeros; empty for zero
    std::int64_t exponent = 0;
    bool operator==(const Decimal&) const = default;

    static Decimal of(std::string_view token) {
        Decimal d;
        std::size_t i = 0;
        const auto digit = [&] { return i < token.size() && token[i] >= '0' && token[i] <= '9'; };
        if (i < token.size() && token[i] == '-') {
            d.negative = true;
            ++i;
        }
        for (; digit(); ++i)
            d.digits += token[i];
        if (i < token.size() && token[i] == '.') {
            for (++i; digit(); ++i) {
                d.digits += token[i];
                --d.exponent;
            }
        }
        if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
            ++i;
            bool negative_exponent = false;
            if (i < token.size() && (token[i] == '+' || token[i] == '-'))
                negative_exponent = token[i++] == '-';
            std::int64_t e = 0;
            for (; digit(); ++i)
                e = std::min<std::int64_t>(e * 10 + (token[i] - '0'), 1'000'000'000);
            d.exponent += negative_exponent ? -e : e;
        }
        const auto first = d.digits.find_first_not_of('0');
        if (first == std::string::npos)
            return Decimal{}; // zero, whatever its sign
        d.digits.erase(0, first);
        const auto last = d.digits.find_last_not_of('0');
        d.exponent += static_cast<std::int64_t>(d.digits.size() - last - 1);
        d.digits.erase(last + 1);
        return d;
    }
};

// Byte offset of the first number in `text` (valid JSON) whose value the
// JSON writer would not write back exactly: integers beyond 64 bits and
// decimals with more precision than a double keeps.
std::optional<std::size_t> changing_number(std::string_view text) {
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
            continue;
        }
        if (c != '-' && (c < '0' || c > '9'))
            continue;
        const std::size_t end = text.find_first_not_of("0123456789+-.eE", i);
        const std::string_view token = text.substr(i, end - i);
        auto value = json_text::parse(token);
        if (!value || Decimal::of(token) != Decimal::of(value->dump()))
            return i;
        i += token.size() - 1;
    }
    return std::nullopt;
}

struct MergedFile {
    FileContents read;
    MergeOutcome merged;
};

// Reads the file as it is now and merges the entry into it.
std::expected<MergedFile, ConnectApplyError>
read_and_merge(const std::string& display, const fs::path& target, std::string_view merge_key,
               std::string_view server_name, const json& entry) {
    auto contents = read_file(target.string());
    if (!contents)
        return std::unexpected(ConnectApplyError::io(display, errno_text(contents.error())));
    std::optional<json> config;
    if (!valid_utf8(contents->data))
        return std::unexpected(
            ConnectApplyError::io(display, "stream did not contain valid UTF-8"));
    if (!text::trim(contents->data).empty()) {
        auto parsed = json_text::parse(contents->data);
        if (!parsed)
            return std::unexpected(ConnectApplyError::json(display, std::move(parsed.error())));
        config = std::move(*parsed);
    }
    auto merged = merge_mcp_entry(config, merge_key, server_name, entry);
    if (!merged)
        return std::unexpected(merged.error());
    return MergedFile{std::move(*contents), std::move(*merged)};
}

} // namespace

std::string temp_companion_path(std::string_view path) {
    return std::filesystem::path(path).replace_extension("json.kv-tmp").string();
}

std::expected<std::string, ConnectApplyError> validate_config_path(std::string_view path) {
    const std::string_view trimmed = text::trim(path);
    const auto refuse = [](const char* why) {
        return std::unexpected(ConnectApplyError::path_refused(why));
    };
    if (trimmed.empty())
        return refuse("empty config path");
    if (trimmed.find("..") != std::string_view::npos)
        return refuse("path must not contain ..");
    for (const char c : trimmed) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return refuse("path must not contain control characters");
    }
    if (!trimmed.ends_with(".json"))
        return refuse("path must end in .json");
    const std::string accepted(trimmed);
    const fs::path home = home_directory();
    if (home.empty())
        return refuse("no home directory");
    auto resolved = resolve_target(accepted);
    if (!resolved)
        return refuse("path cannot be resolved");
    const std::string real = resolved->string();
    const std::string prefix = home.string() == "/" ? "/" : home.string() + "/";
    if (!real.starts_with(prefix) || real.size() == prefix.size())
        return refuse("path must lie under the home directory");
    if (!real.ends_with(".json"))
        return refuse("path must end in .json");
    return accepted;
}

std::expected<PathApplyOutcome, ConnectApplyError>
apply_recipe_to_path(std::string_view path_text, std::string_view merge_key,
                     std::string_view server_name, const json& entry,
                     const std::function<void()>& before_commit) {
    const std::string path(path_text);
    auto resolved = resolve_target(path);
    if (!resolved)
        return std::unexpected(ConnectApplyError::io(path, errno_text(resolved.error())));
    const fs::path target = std::move(*resolved);
    const fs::path dir = target.parent_path();

    auto lock = DirectoryLock::take(dir);
    if (!lock && (lock.error() == ENOENT || lock.error() == ENOTDIR)) {
        // No directory, so no file: only a recipe that merges creates one.
        if (auto merged = merge_mcp_entry(std::nullopt, merge_key, server_name, entry); !merged)
            return std::unexpected(merged.error());
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec)
            return std::unexpected(ConnectApplyError::io(path, ec.message()));
        lock = DirectoryLock::take(dir);
    }
    if (!lock)
        return std::unexpected(ConnectApplyError::io(path, errno_text(lock.error())));

    // A client may rewrite its own file while the entry is merged in; that
    // edit must not be lost. If the file changed between the read and the
    // rename, the merge is done once more on the new version.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto file = read_and_merge(path, target, merge_key, server_name, entry);
        if (!file)
            return std::unexpected(file.error());
        if (!file->merged.changed)
            return PathApplyOutcome{path, "already_registered", std::nullopt};
        if (const auto at = changing_number(file->read.data))
            return std::unexpected(
                ConnectApplyError::json(path, "the number at byte " + std::to_string(*at) +
                                                  " would change if the file were rewritten"));

        std::string bytes;
        try {
            bytes = file->merged.config.dump(2);
        } catch (const json::exception& e) {
            return std::unexpected(ConnectApplyError::json(path, json_text::error_text(e)));
        }
        remove_stale_temps(*lock, target);
        // An existing file keeps its permission bits; a new one is private.
        auto tmp =
            write_temp(target.string(), bytes, file->read.stamp.exists ? file->read.mode : 0600);
        if (!tmp)
            return std::unexpected(
                ConnectApplyError::io(tmp.error().first, errno_text(tmp.error().second)));

        if (before_commit)
            before_commit();
        auto now = stamp_now(target.string());
        if (now && *now == file->read.stamp) {
            if (::rename(tmp->c_str(), target.c_str()) != 0) {
                const int err = errno;
                ::unlink(tmp->c_str());
                return std::unexpected(ConnectApplyError::io(path, errno_text(err)));
            }
            lock->sync();
            return PathApplyOutcome{path, "written", std::nullopt};
        }
        ::unlink(tmp->c_str());
        if (!now)
            return std::unexpected(ConnectApplyError::io(path, errno_text(now.error())));
    }
    return std::unexpected(ConnectApplyError::io(
        path, "the file kept changing while the entry was merged in; nothing was written"));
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
