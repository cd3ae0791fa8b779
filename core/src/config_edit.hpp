#pragma once
// Surgical edits of client configuration files: one server entry is put
// into, or taken out of, the text of a file by byte range, so everything
// else in the file (member order, comments, blank lines, indentation, line
// endings, a final newline or none) stays as it was. Each format has a real
// parser that judges the text before and after the edit; the result must
// parse to exactly the intended configuration or the edit is refused.
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kestrovan::config_edit {

// The formats edited: "json" (strict), "jsonc" (comments and trailing
// commas), "toml" and "yaml".
bool known_format(std::string_view format);

// The configuration the text holds, as a JSON value (absent for a text that
// is empty or only white space), or the parser's message.
std::expected<std::optional<nlohmann::json>, std::string> parse(std::string_view text,
                                                                std::string_view format);

struct Edit {
    std::string text;
    bool changed = false;
};

// Puts `entry` at root[merge_key][server_name] in `text`, or removes that
// member when `entry` is absent (and the section, when that leaves it empty).
// `intended` is the configuration the result must parse to; a result that
// does not is refused with a message saying so. Messages are the parser's or
// the editor's, never the file's content.
std::expected<Edit, std::string> edit(std::string_view text, std::string_view format,
                                      const std::optional<nlohmann::json>& config,
                                      std::string_view merge_key, std::string_view server_name,
                                      const std::optional<nlohmann::json>& entry,
                                      const nlohmann::json& intended);

} // namespace kestrovan::config_edit
