#pragma once
// Connect: the broker's recipe for registering itself as an MCP server, and
// the merge of its server entry into the JSON configuration files of the
// local MCP clients. Files are replaced atomically and a file that cannot be
// parsed is never touched.
#include "kestrovan/http.hpp"

#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovan::connect {

// One client configuration file to update.
struct ConnectClientTarget {
    std::string id;
    std::string label;
    std::string config_path;
    std::string merge_key;   // root member holding the servers
    std::string server_name; // member under merge_key for this server
    std::string format;      // only "json" is applied; empty when absent

    static std::expected<ConnectClientTarget, std::string> from_json(const nlohmann::json& j);
    nlohmann::ordered_json to_json() const;
    bool operator==(const ConnectClientTarget&) const = default;
};

// Answer of GET /v1/user/connect/recipe.
struct ConnectRecipe {
    std::string profile_id;
    std::string server_name;
    nlohmann::json entry; // must be an object to be applied
    std::vector<ConnectClientTarget> clients;
    std::string note;

    static std::expected<ConnectRecipe, std::string> from_json(const nlohmann::json& j);
    nlohmann::ordered_json to_json() const;
    bool operator==(const ConnectRecipe&) const = default;
};

// Outcome for one client: "written", "already_registered" or "skipped".
struct ConnectApplyResult {
    std::string client_id;
    std::string config_path;
    std::string status;
    std::optional<std::string> detail; // only for "skipped"; left out of the JSON when absent

    nlohmann::ordered_json to_json() const;
    bool operator==(const ConnectApplyResult&) const = default;
};

class ConnectApplyError {
public:
    enum class Kind { Io, Json, InvalidRecipe, PathRefused };

    static ConnectApplyError io(std::string path, std::string system_error);
    static ConnectApplyError json(std::string path, std::string message);
    // A file its format's reader refuses: "toml PATH: MESSAGE" and so on
    // (`Json` kind; "json" for the JSON formats).
    static ConnectApplyError unreadable(std::string format, std::string path, std::string message);
    static ConnectApplyError invalid_recipe(std::string message);
    static ConnectApplyError path_refused(std::string message);

    Kind kind() const { return kind_; }
    const std::string& path() const { return path_; }
    const std::string& message() const { return message_; }
    // "io PATH: ERROR", "json PATH: MESSAGE" (or "toml", "yaml"), "invalid
    // recipe: MESSAGE" or "path refused: MESSAGE".
    std::string to_string() const;
    bool operator==(const ConnectApplyError&) const = default;

private:
    ConnectApplyError(Kind kind, std::string path, std::string message, std::string format = "json")
        : kind_(kind), path_(std::move(path)), message_(std::move(message)),
          format_(std::move(format)) {}
    Kind kind_;
    std::string path_;
    std::string message_;
    std::string format_;
};

// The recipe's fingerprint: SHA-256 (base64url, no padding) of its JSON text
// as the page receives it (members in fixed order, the entry's sorted, no
// white space). The page sends back the fingerprint of the recipe it showed;
// an apply goes ahead only when the broker's recipe has the same one. Strings
// are hashed as they are, not normalised: two spellings of a path that look
// alike may name two files.
std::string recipe_hash(const ConnectRecipe& recipe);

// True when the entry makes the client start a program on this computer: it
// has a `command`, `args` or `env` member.
bool starts_local_program(const nlohmann::json& entry);

// Fetches the recipe with the user token.
std::expected<ConnectRecipe, http::DesktopClientError> connect_recipe(http::DesktopClient& client,
                                                                      std::string_view user_token);

// Applies the recipe's entry to every "json" and "jsonc" target in order;
// other formats are skipped. A recipe that merge_mcp_entry would refuse for
// any target writes nothing; otherwise the first failing target stops the
// whole apply (files written before it stay written).
std::expected<std::vector<ConnectApplyResult>, ConnectApplyError>
apply_connect_recipe(const ConnectRecipe& recipe);

// The trimmed path, unless it is empty, contains ".." anywhere or a control
// character (NUL included), does not end in ".json", or the file it stands
// for (links followed, see apply_recipe_to_path) does not lie under the
// user's home directory or does not end in ".json". Nothing is rewritten (no
// ~ or variable expansion, relative paths stay relative to the working
// directory).
// The file name must end as the format's files do: ".json" ("json"),
// ".json" or ".jsonc" ("jsonc"), ".toml" ("toml"), ".yaml" or ".yml"
// ("yaml").
std::expected<std::string, ConnectApplyError>
validate_config_path(std::string_view path, std::string_view format = "json");

struct PathApplyOutcome {
    std::string config_path;
    // "written" or "already_registered"; for a disconnect "removed" or
    // "not_registered"
    std::string status;
    std::optional<std::string> detail;
};

// Reads, merges and, when the entry changed, edits one configuration file in
// `format` ("json", "jsonc", "toml" or "yaml"). Only the bytes of the entry
// change (see edit_config_text); a file that does not exist is created
// holding only the entry, as two-space JSON for the JSON formats. A symbolic
// link is followed to the file it names (created there when the link
// dangles), so the link itself stays. The whole apply holds an exclusive
// lock on the file's directory. The new text is written to a uniquely named
// companion ("<name>.json.kv-tmp.XXXXXX"), flushed, and renamed over the
// file, then the directory is flushed. Before the rename the file is
// compared (device, inode, size, modification time) with the version read;
// if another program changed it meanwhile, the edit is done once more on the
// new version, and a second change fails with an `Io` error and writes
// nothing. The version replaced is kept beside the file as "<file>.kv-bak"
// with the same permission bits, replacing an older one. An existing file
// keeps its permission bits; a new one is private (0600). Companions left by
// an interrupted apply are removed. `before_commit`, when set, runs just
// before that comparison.
std::expected<PathApplyOutcome, ConnectApplyError>
apply_recipe_to_path(std::string_view path, std::string_view merge_key,
                     std::string_view server_name, const nlohmann::json& entry,
                     const std::function<void()>& before_commit = {},
                     std::string_view format = "json");

// Removes root[merge_key][server_name] from the file in the same surgical
// way, and the section too when that leaves it empty; "removed", or
// "not_registered" when the file does not hold the entry (or does not
// exist). When the file is exactly what the last apply made of its backup,
// the backup's bytes are written back instead, so connecting then
// disconnecting gives the original file byte for byte.
std::expected<PathApplyOutcome, ConnectApplyError>
disconnect_path(std::string_view path, std::string_view merge_key, std::string_view server_name,
                std::string_view format = "json");

struct EditedText {
    std::string text;
    bool changed = false;
};

// The text of a configuration in `format` with the entry put at
// root[merge_key][server_name] (or, when `entry` is absent, removed from
// there, with the section when it is left empty). Only the entry's bytes
// change: a new entry goes at the end of its section in the file's own
// indentation and line endings, a changed one is replaced where it is, a
// missing section is added at the end of the root; member order, comments,
// blank lines and a final newline or none stay. The result is read back and
// must equal merge_mcp_entry's configuration, else it is refused (`Json`).
// A text the format's reader refuses is refused with the reader's message
// ("json " texts; the other formats' messages start with the format's
// name). "json" is strict; "jsonc" allows comments and trailing commas.
// `display` names the file in errors.
// The configuration a text in `format` holds (absent when it is empty or
// only white space), or the reader's refusal as edit_config_text gives it.
std::expected<std::optional<nlohmann::json>, ConnectApplyError>
read_config_text(std::string_view text, std::string_view format, std::string_view display);

std::expected<EditedText, ConnectApplyError>
edit_config_text(std::string_view text, std::string_view format, std::string_view merge_key,
                 std::string_view server_name, const std::optional<nlohmann::json>& entry,
                 std::string_view display);

struct MergeOutcome {
    nlohmann::json config;
    bool changed = false;
};

// Puts `entry` under root[merge_key][server_name]; `changed` is false only
// when an equal entry is already there. `config` absent or null means an
// empty configuration. Refused (`InvalidRecipe`): an empty merge key or
// server name, one that is not a plain member name (control characters,
// bidirectional formatting, not UTF-8), and an entry that would put the file
// deeper than the JSON reader accepts, so no later read fails.
std::expected<MergeOutcome, ConnectApplyError>
merge_mcp_entry(const std::optional<nlohmann::json>& config, std::string_view merge_key,
                std::string_view server_name, const nlohmann::json& entry);

// The temporary companion of a configuration file: its extension replaced by
// "json.kv-tmp" (mcp.json -> mcp.json.kv-tmp, config -> config.json.kv-tmp).
std::string temp_companion_path(std::string_view path);

} // namespace kestrovan::connect
