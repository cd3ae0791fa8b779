// Connect: the recipe records and their fetch, the merge of the server entry
// into a client's configuration, the policy on which paths may be written,
// and the apply that reads, merges and atomically replaces each file (the
// POSIX primitives for that are in atomic_file).
#include "kestrovan/connect.hpp"

#include "atomic_file.hpp"
#include "config_edit.hpp"
#include "json_fields.hpp"
#include "kestrovan/base64url.hpp"
#include "kestrovan/endpoints.hpp"
#include "kestrovan/http.hpp"
#include "kestrovan/json_text.hpp"
#include "kestrovan/paths.hpp"
#include "kestrovan/random.hpp"
#include "kestrovan/text.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

namespace kestrovan::connect {

using json_fields::Reader;
using nlohmann::json;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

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
    // A target whose format ends up empty still loads. applied_format does not accept the empty
    // string, so apply_connect_recipe later lists that target as skipped instead of failing the
    // recipe.
    KESTROVAN_READ(t.format, r->string_or_empty("format"));
    return t;
}

// ordered_json keeps members in insertion order, and recipe_hash digests the dumped text.
// Reordering, renaming or adding a member here therefore changes the fingerprint of every recipe
// that has a target.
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
    // The entry is taken as raw JSON of whatever type it has; only its absence is an error here.
    // That it must be an object is enforced later, in apply_connect_recipe.
    const json* entry = r->find("entry");
    if (entry == nullptr)
        return std::unexpected(Reader::missing("entry"));
    recipe.entry = *entry;
    // An absent or null "clients" leaves the list empty, which is a valid recipe with nothing to
    // apply. Any other value that is not an array is an error.
    if (const json* clients = r->find("clients"); clients && !clients->is_null()) {
        if (!clients->is_array())
            return std::unexpected(Reader::wrong_type("clients", "an array", *clients));
        for (const json& c : *clients) {
            auto target = ConnectClientTarget::from_json(c);
            // One malformed target fails the whole recipe, so a caller never gets a shortened
            // client list. The prefix tells which member the inner message came from.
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
    // A plain nlohmann::json object holds its members sorted by key, so the entry is written out
    // in that order however it arrived. The fingerprint thus does not depend on member order
    // inside the entry.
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
    // An absent detail leaves the member out altogether; it is not written as null.
    if (detail)
        j["detail"] = *detail;
    return j;
}

// The factories fill the fields in the order kind, path, message, format. An Io error carries the
// system's text as its message.
ConnectApplyError ConnectApplyError::io(std::string path, std::string system_error) {
    return {Kind::Io, std::move(path), std::move(system_error)};
}
ConnectApplyError ConnectApplyError::json(std::string path, std::string message) {
    return {Kind::Json, std::move(path), std::move(message)};
}
// Shares Kind::Json with the factory above but also records the format, which to_string puts
// first. A TOML failure thus reads "toml <path>: <message>".
ConnectApplyError ConnectApplyError::unreadable(std::string format, std::string path,
                                                std::string message) {
    return {Kind::Json, std::move(path), std::move(message), std::move(format)};
}
// This kind and PathRefused leave the path empty, and to_string prints none for them, so anything
// worth knowing about the path has to be in the message.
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
        return format_ + " " + path_ + ": " + message_;
    case Kind::InvalidRecipe:
        return "invalid recipe: " + message_;
    case Kind::PathRefused:
        return "path refused: " + message_;
    }
    // Each enumerator listed above returns on its own, so this is reached only for a kind_ value
    // outside those cases.
    return message_;
}

// The fingerprint is the SHA-256 of the compact JSON dump, in base64url. It covers everything
// to_json writes, so a change to the note or to a single target's path gives a different value,
// just as a change to the entry does.
std::string recipe_hash(const ConnectRecipe& recipe) {
    std::string text;
    try {
        // dump() throws on a string that is not valid UTF-8, which is what the handler below
        // catches. Callers must treat the empty result as "no fingerprint", not as a value to
        // compare for equality with another empty one.
        text = recipe.to_json().dump();
    } catch (const json::exception&) {
        // Not UTF-8: no page can have been shown this recipe, so no
        // fingerprint matches it.
        return {};
    }
    const auto digest = digest::sha256(text);
    return base64url::encode(std::span<const std::uint8_t>(digest));
}

// Any one of the three members is enough, whatever its value. An entry of {"env": {}} counts,
// while one holding only "url" does not, nor does an entry that is not an object.
bool starts_local_program(const json& entry) {
    return entry.is_object() &&
           (entry.contains("command") || entry.contains("args") || entry.contains("env"));
}

// ---- fetching ---------------------------------------------------------------

std::expected<ConnectRecipe, http::DesktopClientError> connect_recipe(http::DesktopClient& client,
                                                                      std::string_view user_token) {
    return client.get_json<ConnectRecipe>(endpoints::kUserConnectRecipe, user_token);
}

// ---- merging ----------------------------------------------------------------

namespace {

// A name the user can read as it is: no control characters (C0, DEL, C1),
// no bidirectional formatting that reorders or hides text, valid UTF-8.
bool plain_member_name(std::string_view name) {
    // An empty name passes this loop untouched and returns true, so check_target tests for
    // emptiness separately.
    for (std::size_t i = 0; i < name.size();) {
        const auto d = text::decode_utf8(name, i);
        const char32_t c = d.cp;
        // The invalid-sequence test comes before the index moves on, so the length of a failed
        // decode is never used. For example, a tab (0x09) is below 0x20 and refuses the name, a
        // space (0x20) passes, and U+202E falls in the 0x202A to 0x202E range and is refused.
        if (c == text::kNotUtf8 || c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C ||
            c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
            (c >= 0x2066 && c <= 0x2069))
            return false;
        i += d.len;
    }
    return true;
}

// What makes a target unsafe to merge whatever the file holds.
std::expected<void, ConnectApplyError>
check_target(std::string_view merge_key, std::string_view server_name, const json& entry) {
    const auto refuse = [](std::string why) {
        return std::unexpected(ConnectApplyError::invalid_recipe(std::move(why)));
    };
    if (merge_key.empty() || server_name.empty())
        return refuse("merge_key and server_name required");
    if (!plain_member_name(merge_key))
        return refuse("merge_key must be a plain member name");
    if (!plain_member_name(server_name))
        return refuse("server_name must be a plain member name");
    // The file holds the entry under two members; deeper than the reader
    // accepts, every later read of the file would fail.
    if (json_text::depth_of(entry) + 2 > json_text::kMaxDepth)
        return refuse("the entry would nest the file deeper than " +
                      std::to_string(json_text::kMaxDepth) + " levels");
    return {};
}

} // namespace

// Works on a copy, so the caller's configuration is untouched. With no configuration, key "m" and
// name "s", the result is {"m":{"s":entry}} with changed set; feeding that result back in gives
// the same value with changed false, which lets edit_config_text return the text as it was.
std::expected<MergeOutcome, ConnectApplyError> merge_mcp_entry(const std::optional<json>& config,
                                                               std::string_view merge_key,
                                                               std::string_view server_name,
                                                               const json& entry) {
    if (auto checked = check_target(merge_key, server_name, entry); !checked)
        return std::unexpected(checked.error());
    MergeOutcome out;
    // A blank file (absent value) and a file holding just null both start from an empty object.
    // Any other root that is not an object is refused, because there is no member to merge into.
    if (!config || config->is_null())
        out.config = json::object();
    else if (config->is_object())
        out.config = *config;
    else
        return std::unexpected(
            ConnectApplyError::invalid_recipe("client config root must be a JSON object"));

    // operator[] inserts a null when the key is missing, so the object test below covers both a
    // missing section and one of another type. In both cases the section becomes an empty object
    // and the merge counts as a change.
    json& section = out.config[std::string(merge_key)];
    bool changed = false;
    if (!section.is_object()) {
        section = json::object();
        changed = true;
    }
    const std::string name(server_name);
    const auto it = section.find(name);
    // The comparison must come before the assignment below, which would make the two equal. The
    // end() test comes first because the iterator may be dereferenced only when the name was
    // found. Equality is by value, so different spacing or member order in the file is not a
    // change.
    changed = changed || it == section.end() || *it != entry;
    section[name] = entry;
    out.changed = changed;
    return out;
}

// ---- path policy ------------------------------------------------------------

std::string temp_companion_path(std::string_view path) {
    // The old extension is replaced, not extended: "a/b.json" gives "a/b.json.kv-tmp", and
    // "a/b.toml" gives that same name. The companion stays in the target's directory, which the
    // final rename needs in order to stay within one file system.
    return std::filesystem::path(path).replace_extension("json.kv-tmp").string();
}

namespace {

// The file name endings accepted for a format, and the refusal naming them.
std::vector<std::string_view> suffixes_for(std::string_view format) {
    if (format == "jsonc")
        return {".json", ".jsonc"};
    if (format == "toml")
        return {".toml"};
    if (format == "yaml")
        return {".yaml", ".yml"};
    // Every other format, the empty one included, falls back to the JSON ending. This does not
    // make the format acceptable; edit_config_text checks that with known_format.
    return {".json"};
}

// The comparison is by exact bytes, so "settings.JSON" does not match ".json".
bool has_suffix(std::string_view name, const std::vector<std::string_view>& suffixes) {
    return std::ranges::any_of(suffixes, [&](std::string_view s) { return name.ends_with(s); });
}

// Joins the endings with " or ": for "jsonc" the text is "path must end in .json or .jsonc".
std::string suffix_refusal(const std::vector<std::string_view>& suffixes) {
    std::string why = "path must end in ";
    for (std::size_t i = 0; i < suffixes.size(); ++i)
        why += std::string(i == 0 ? "" : " or ") + std::string(suffixes[i]);
    return why;
}

} // namespace

// Judges the path twice, first as written and then as resolved, since the two may differ in both
// place and name. On success it returns the trimmed spelling, not the resolved path, so outcomes
// and messages show the path the recipe gave.
std::expected<std::string, ConnectApplyError> validate_config_path(std::string_view path,
                                                                   std::string_view format) {
    const std::string_view trimmed = text::trim(path);
    const auto refuse = [](std::string why) {
        return std::unexpected(ConnectApplyError::path_refused(std::move(why)));
    };
    if (trimmed.empty())
        return refuse("empty config path");
    // This is a plain substring test, so a harmless name such as "a..b.json" is refused along with
    // real parent references.
    if (trimmed.find("..") != std::string_view::npos)
        return refuse("path must not contain ..");
    for (const char c : trimmed) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, and every
        // non-ASCII UTF-8 path would be refused as holding control characters.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return refuse("path must not contain control characters");
    }
    const auto suffixes = suffixes_for(format);
    if (!has_suffix(trimmed, suffixes))
        return refuse(suffix_refusal(suffixes));
    std::string accepted(trimmed);
    const fs::path home = paths::home_directory();
    if (home.empty())
        return refuse("no home directory");
    auto resolved = atomic_file::resolve_target(accepted);
    if (!resolved)
        return refuse("path cannot be resolved");
    const std::string real = resolved->string();
    // The trailing slash keeps a sibling from matching: with home "/home/u", the path
    // "/home/user2/x.json" does not start with "/home/u/". A home of "/" is left alone, because
    // adding a slash would give "//", which a normal absolute path does not start with.
    const std::string prefix = home.string() == "/" ? "/" : home.string() + "/";
    if (!real.starts_with(prefix) || real.size() == prefix.size())
        return refuse("path must lie under the home directory");
    // The resolved name must have an accepted ending too; otherwise a path ending in ".json" could
    // lead to a file of another kind.
    if (!has_suffix(real, suffixes))
        return refuse(suffix_refusal(suffixes));
    return accepted;
}

// ---- apply ------------------------------------------------------------------

namespace {

std::string errno_text(int err) {
    return std::strerror(err);
}

// The new text of a file from its current one: nothing when it stays as it
// is, else the bytes to write and the status to report.
struct Rewrite {
    std::string bytes;
    std::string status;
};
using Editor = std::function<std::expected<std::optional<Rewrite>, ConnectApplyError>(
    std::string_view display, const std::string& text)>;

// The previous version of a changed file, kept once beside it.
std::string backup_path(const fs::path& target) {
    // The suffix is added to the full name, so "b.json" and "b.toml" have separate backups, unlike
    // their temporary companions.
    return target.string() + ".kv-bak";
}

// Stores the bytes that were read, with their mode, rather than reading the file again. The copy
// goes to a temporary file that is renamed into place, so a failed write leaves the earlier backup
// whole. Each successful call replaces that earlier backup.
std::expected<void, ConnectApplyError> keep_backup(const std::string& display,
                                                   const atomic_file::DirectoryLock& lock,
                                                   const fs::path& target,
                                                   const atomic_file::FileContents& read) {
    const std::string bak = backup_path(target);
    const std::string companion = bak + ".kv-tmp";
    atomic_file::remove_stale_temps(lock, fs::path(companion).filename().string());
    auto tmp = atomic_file::write_temp(companion, read.data, read.mode);
    if (!tmp)
        return std::unexpected(
            ConnectApplyError::io(tmp.error().first, errno_text(tmp.error().second)));
    if (::rename(tmp->c_str(), bak.c_str()) != 0) {
        // errno is saved first because unlink may overwrite it.
        const int err = errno;
        ::unlink(tmp->c_str());
        return std::unexpected(ConnectApplyError::io(display, errno_text(err)));
    }
    return {};
}

// Reads the file under its directory's lock, runs `editor` on it and, when
// it changes, keeps the old version as the backup and renames the new one
// over the file. A file that changed between the read and the rename is
// edited once more; a second change writes nothing.
std::expected<PathApplyOutcome, ConnectApplyError>
edit_file(const std::string& path, const Editor& editor, bool create,
          const std::function<void()>& before_commit) {
    // All file work from here on uses the resolved target; the path as given is kept for messages
    // and for the outcome.
    auto resolved = atomic_file::resolve_target(path);
    if (!resolved)
        return std::unexpected(ConnectApplyError::io(path, errno_text(resolved.error())));
    const fs::path target = std::move(*resolved);
    const fs::path dir = target.parent_path();

    // The lock is held from before the first read until the function returns, so read, edit,
    // backup and rename form one unit among the writers that take the same lock. Programs that do
    // not take it are what the stamp check below is for.
    auto lock = atomic_file::DirectoryLock::take(dir);
    if (!lock && (lock.error() == ENOENT || lock.error() == ENOTDIR)) {
        // No directory, so no file: only an edit that writes creates one.
        auto first = editor(path, std::string());
        // Running the editor on empty text first means that an unsupported format or an entry that
        // cannot be merged is reported before any directory is made.
        if (!first)
            return std::unexpected(first.error());
        // A disconnect finds nothing to remove in empty text and ends here as "not_registered", so
        // it creates neither a directory nor a file.
        if (!*first || !create)
            return PathApplyOutcome{path, create ? "already_registered" : "not_registered",
                                    std::nullopt};
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec)
            return std::unexpected(ConnectApplyError::io(path, ec.message()));
        lock = atomic_file::DirectoryLock::take(dir);
    }
    // Covers both a first lock that failed for another reason and a second one that failed after
    // the directories were made.
    if (!lock)
        return std::unexpected(ConnectApplyError::io(path, errno_text(lock.error())));

    for (int attempt = 0; attempt < 2; ++attempt) {
        auto read = atomic_file::read_file(target.string());
        if (!read)
            return std::unexpected(ConnectApplyError::io(path, errno_text(read.error())));
        if (!text::is_utf8(read->data))
            return std::unexpected(
                ConnectApplyError::io(path, "stream did not contain valid UTF-8"));
        // The editor runs again on each attempt with the text just read, so another program's
        // change is merged into and not overwritten.
        auto rewrite = editor(path, read->data);
        if (!rewrite)
            return std::unexpected(rewrite.error());
        // Nothing to change means no temporary file and no new backup. This matters for the
        // backup: applying the same recipe twice must not replace the version from before the
        // connect.
        if (!*rewrite)
            return PathApplyOutcome{path, create ? "already_registered" : "not_registered",
                                    std::nullopt};

        const std::string companion = temp_companion_path(target.string());
        // Leftovers must be cleared before the new temporary file is written; afterwards this
        // could remove the file about to be renamed.
        atomic_file::remove_stale_temps(*lock, fs::path(companion).filename().string());
        // An existing file keeps its permission bits; a new one is private.
        auto tmp = atomic_file::write_temp(companion, (*rewrite)->bytes,
                                           read->stamp.exists ? read->mode : 0600);
        if (!tmp)
            return std::unexpected(
                ConnectApplyError::io(tmp.error().first, errno_text(tmp.error().second)));

        // The hook runs after the new text is written out but before the stamp is taken, so a
        // change made to the file during it is still noticed. It can run twice, once per attempt.
        // Calling an empty std::function would throw, hence the test.
        if (before_commit)
            before_commit();
        auto now = atomic_file::stamp_now(target.string());
        if (now && *now == read->stamp) {
            if (read->stamp.exists) {
                // The backup is made before the rename, while a failure can still leave the target
                // untouched. A file that did not exist has no earlier version to keep.
                if (auto kept = keep_backup(path, *lock, target, *read); !kept) {
                    ::unlink(tmp->c_str());
                    return std::unexpected(kept.error());
                }
            }
            // The rename replaces the name in one step, so a reader sees either the old file or
            // the new one, never a partly written one.
            if (::rename(tmp->c_str(), target.c_str()) != 0) {
                const int err = errno;
                ::unlink(tmp->c_str());
                return std::unexpected(ConnectApplyError::io(path, errno_text(err)));
            }
            lock->sync();
            return PathApplyOutcome{path, std::move((*rewrite)->status), std::nullopt};
        }
        ::unlink(tmp->c_str());
        // A stamp that cannot be read ends the edit at once; only a stamp that differs leads to
        // the second attempt. The temporary file is already gone in both cases.
        if (!now)
            return std::unexpected(ConnectApplyError::io(path, errno_text(now.error())));
    }
    return std::unexpected(ConnectApplyError::io(
        path, "the file kept changing while the entry was merged in; nothing was written"));
}

// The name errors give the format: the JSON formats are both "json".
std::string error_label(std::string_view format) {
    return format == "jsonc" ? "json" : std::string(format);
}

std::expected<std::optional<json>, ConnectApplyError>
parse_config(std::string_view display, const std::string& text, std::string_view format) {
    // A blank text is a success holding no value, which callers must tell apart from the error: a
    // merge starts from it, and a removal finds nothing in it.
    auto parsed = config_edit::parse(text, format);
    if (!parsed)
        return std::unexpected(ConnectApplyError::unreadable(
            error_label(format), std::string(display), std::move(parsed.error())));
    return std::move(*parsed);
}

} // namespace

std::expected<std::optional<json>, ConnectApplyError>
read_config_text(std::string_view text, std::string_view format, std::string_view display) {
    if (!config_edit::known_format(format))
        return std::unexpected(ConnectApplyError::invalid_recipe("format " + std::string(format) +
                                                                 " not supported by Desktop yet"));
    return parse_config(display, std::string(text), format);
}

// Computes the intended configuration as a value first, then has config_edit::edit change the text
// and check it against that value. With an entry it connects; without one it removes. Whenever the
// value would not change, the text comes back byte for byte and the editor is not called.
std::expected<EditedText, ConnectApplyError>
edit_config_text(std::string_view text, std::string_view format, std::string_view merge_key,
                 std::string_view server_name, const std::optional<json>& entry,
                 std::string_view display) {
    if (!config_edit::known_format(format))
        return std::unexpected(ConnectApplyError::invalid_recipe("format " + std::string(format) +
                                                                 " not supported by Desktop yet"));
    auto config = parse_config(display, std::string(text), format);
    if (!config)
        return std::unexpected(config.error());
    json intended;
    if (entry) {
        auto merged = merge_mcp_entry(*config, merge_key, server_name, *entry);
        if (!merged)
            return std::unexpected(merged.error());
        if (!merged->changed)
            return EditedText{std::string(text), false};
        intended = std::move(merged->config);
    } else {
        // A removal treats a blank file or a root that is not an object as "nothing to remove",
        // whereas the merge above refuses such a root.
        if (!*config || !(*config)->is_object())
            return EditedText{std::string(text), false};
        intended = **config;
        const std::string key(merge_key);
        const auto section = intended.find(key);
        if (section == intended.end() || !section->is_object() ||
            !section->contains(std::string(server_name)))
            return EditedText{std::string(text), false};
        section->erase(std::string(server_name));
        // The section goes when its last member does, matching the rule config_edit::edit follows;
        // if the two differed, the result would be refused. Removing m.s from {"a":1,"m":{"s":{}}}
        // intends {"a":1}, but with a second member in "m" the section stays.
        if (section->empty())
            intended.erase(key);
    }
    auto edited = config_edit::edit(text, format, *config, merge_key, server_name, entry, intended);
    if (!edited)
        return std::unexpected(ConnectApplyError::unreadable(
            error_label(format), std::string(display), std::move(edited.error())));
    return EditedText{std::move(edited->text), edited->changed};
}

namespace {

// Proves that the backup is the true predecessor by replaying the connect on it and comparing
// bytes. Take a backup of {"m":{}}: plain removal would drop "m" as empty, while this brings it
// back. If anything else in the file changed since, the texts differ and the caller falls back to
// the plain removal. Every failure here means "no restore", not an error.
std::optional<std::string> restore_backup(const std::string& path, const std::string& text,
                                          std::string_view format, std::string_view merge_key,
                                          std::string_view server_name) {
    auto resolved = atomic_file::resolve_target(path);
    if (!resolved)
        return std::nullopt;
    auto kept = atomic_file::read_file(backup_path(*resolved));
    if (!kept || !kept->stamp.exists)
        return std::nullopt;
    auto now = config_edit::parse(text, format);
    if (!now || !*now || !(*now)->is_object())
        return std::nullopt;
    const auto section = (*now)->find(std::string(merge_key));
    if (section == (*now)->end() || !section->is_object())
        return std::nullopt;
    // The entry is taken from the file as it stands, not from a recipe, since disconnecting is
    // given none. It points into the parsed value above, which must outlive the replay below.
    const auto entry = section->find(std::string(server_name));
    if (entry == section->end())
        return std::nullopt;
    // The backup must not hold the entry: restoring it would then reconnect.
    auto before = edit_config_text(kept->data, format, merge_key, server_name, std::nullopt, path);
    // Removing the entry from the backup must be a no-op; a reported change means the backup
    // already held an entry of that name.
    if (!before || before->changed)
        return std::nullopt;
    auto redone = edit_config_text(kept->data, format, merge_key, server_name, *entry, path);
    if (!redone || !redone->changed || redone->text != text)
        return std::nullopt;
    return std::move(kept->data);
}

} // namespace

std::expected<PathApplyOutcome, ConnectApplyError>
apply_recipe_to_path(std::string_view path_text, std::string_view merge_key,
                     std::string_view server_name, const json& entry,
                     const std::function<void()>& before_commit, std::string_view format) {
    // Checked before any file is touched. The path policy is not applied here:
    // apply_connect_recipe calls validate_config_path first, and another caller has to do likewise
    // if it needs that policy.
    if (auto checked = check_target(merge_key, server_name, entry); !checked)
        return std::unexpected(checked.error());
    const std::string fmt(format);
    const Editor editor =
        [&](std::string_view display,
            const std::string& text) -> std::expected<std::optional<Rewrite>, ConnectApplyError> {
        auto edited = edit_config_text(text, fmt, merge_key, server_name, entry, display);
        if (!edited)
            return std::unexpected(edited.error());
        if (!edited->changed)
            return std::nullopt;
        return Rewrite{std::move(edited->text), "written"};
    };
    return edit_file(std::string(path_text), editor, true, before_commit);
}

std::expected<PathApplyOutcome, ConnectApplyError> disconnect_path(std::string_view path_text,
                                                                   std::string_view merge_key,
                                                                   std::string_view server_name,
                                                                   std::string_view format) {
    // Only emptiness is checked, so an entry whose name check_target would refuse to write can
    // still be taken out.
    if (merge_key.empty() || server_name.empty())
        return std::unexpected(
            ConnectApplyError::invalid_recipe("merge_key and server_name required"));
    const std::string fmt(format);
    const std::string path(path_text);
    const Editor editor =
        [&](std::string_view display,
            const std::string& text) -> std::expected<std::optional<Rewrite>, ConnectApplyError> {
        auto edited = edit_config_text(text, fmt, merge_key, server_name, std::nullopt, display);
        if (!edited)
            return std::unexpected(edited.error());
        // The plain removal is computed first and decides whether the entry is there at all; the
        // backup is consulted only when there is something to remove.
        if (!edited->changed)
            return std::nullopt;
        // When the file is exactly what connecting made of the kept previous
        // version, that version comes back byte for byte (a section that
        // was there before, even empty, stays).
        if (auto restored = restore_backup(path, text, fmt, merge_key, server_name))
            return Rewrite{std::move(*restored), "removed"};
        return Rewrite{std::move(edited->text), "removed"};
    };
    return edit_file(path, editor, false, {});
}

namespace {

// The formats a recipe's targets are applied in; others are skipped.
bool applied_format(std::string_view format) {
    // Narrower than known_format: "toml" and "yaml" can be edited through apply_recipe_to_path,
    // but targets of those formats in a recipe are skipped.
    return format == "json" || format == "jsonc";
}

} // namespace

std::expected<std::vector<ConnectApplyResult>, ConnectApplyError>
apply_connect_recipe(const ConnectRecipe& recipe) {
    if (!recipe.entry.is_object())
        return std::unexpected(
            ConnectApplyError::invalid_recipe("recipe.entry must be a JSON object"));
    // A recipe with one unsafe target writes nothing, not even to the
    // targets before it.
    for (const auto& target : recipe.clients) {
        if (!applied_format(target.format))
            continue;
        if (auto checked = check_target(target.merge_key, target.server_name, recipe.entry);
            !checked)
            return std::unexpected(checked.error());
    }
    std::vector<ConnectApplyResult> results;
    for (const auto& target : recipe.clients) {
        if (!applied_format(target.format)) {
            // A skipped target is a result, not a failure, so the others still go ahead. Results
            // keep the order of the recipe's clients, with this one reporting the path exactly as
            // the recipe gave it.
            results.push_back({target.id, target.config_path, "skipped",
                               "format " + target.format + " not supported by Desktop yet"});
            continue;
        }
        auto path = validate_config_path(target.config_path, target.format);
        if (!path)
            return std::unexpected(path.error());
        auto outcome = apply_recipe_to_path(*path, target.merge_key, target.server_name,
                                            recipe.entry, {}, target.format);
        if (!outcome)
            return std::unexpected(outcome.error());
        results.push_back({target.id, std::move(outcome->config_path), std::move(outcome->status),
                           std::move(outcome->detail)});
    }
    return results;
}

} // namespace kestrovan::connect
