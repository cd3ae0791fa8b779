// Surgical edits of client configuration files. The JSON family is scanned
// by hand on a copy of the text in which comments and trailing commas are
// blanked to spaces (same length, so every offset holds in both), after the
// JSON reader has accepted that copy; the edit itself is a list of byte
// splices on the original text.
#include "config_edit.hpp"

#include "kestrovan/json_text.hpp"

// The TOML reader is used from its headers alone, so the core links with
// either C++ standard library; its errors come back as values.
#define TOML_HEADER_ONLY 1
// Both macros must be set before the toml++ include, because the header reads them as it is
// included. With exceptions off, toml::parse returns a result object that parse_toml has to test
// before it takes the table.
#define TOML_EXCEPTIONS 0
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <toml++/toml.h>
#include <utility>
#include <vector>

namespace kestrovan::config_edit {

using nlohmann::json;

namespace {

constexpr std::size_t npos = std::string_view::npos;

bool is_ws(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_blank(char c) {
    return c == ' ' || c == '\t';
}
bool all_ws(std::string_view s) {
    return std::ranges::all_of(s, is_ws);
}

// ---- the JSON family ---------------------------------------------------------

// Index just past the string literal opening at `i` (or the end of the text).
std::size_t skip_string(std::string_view s, std::size_t i) {
    // A backslash takes the next character with it, so an escaped quote does not close the string:
    // for "a\"b" opening at 0 the result is 6. toml_headers, header_path and find_key_line use
    // this for TOML basic strings too.
    for (++i; i < s.size(); ++i) {
        if (s[i] == '\\')
            ++i;
        else if (s[i] == '"')
            return i + 1;
    }
    return s.size();
}

// The text with comments and trailing commas replaced by spaces (line breaks
// inside block comments kept), or a message for an unterminated comment.
std::expected<std::string, std::string> blank_jsonc(std::string_view text) {
    std::string out(text);
    for (std::size_t i = 0; i < out.size();) {
        if (out[i] == '"') {
            i = skip_string(out, i);
        } else if (out.compare(i, 2, "//") == 0) {
            for (; i < out.size() && out[i] != '\n' && out[i] != '\r'; ++i)
                out[i] = ' ';
        } else if (out.compare(i, 2, "/*") == 0) {
            const std::size_t end = out.find("*/", i + 2);
            if (end == npos)
                return std::unexpected("invalid JSON at byte " + std::to_string(i + 1) +
                                       ": unterminated comment");
            for (; i < end + 2; ++i)
                if (out[i] != '\n' && out[i] != '\r')
                    out[i] = ' ';
        } else {
            ++i;
        }
    }
    for (std::size_t i = 0; i < out.size();) {
        if (out[i] == '"') {
            i = skip_string(out, i);
            continue;
        }
        if (out[i] == ',') {
            // Only a comma after a value: "[,]" stays an error.
            std::size_t k = i;
            while (k > 0 && is_ws(out[k - 1]))
                --k;
            // In "[1,,]" the first comma is followed by another comma and the second is preceded
            // by one, so both stay and the reader rejects the text.
            const bool after_value = k > 0 && out[k - 1] != '[' && out[k - 1] != '{' &&
                                     out[k - 1] != ',' && out[k - 1] != ':';
            std::size_t j = i + 1;
            while (j < out.size() && is_ws(out[j]))
                ++j;
            if (after_value && j < out.size() && (out[j] == '}' || out[j] == ']'))
                out[i] = ' ';
        }
        ++i;
    }
    return out;
}

// Index just past the value starting at `i` of a text the reader accepted.
std::size_t skip_value(std::string_view s, std::size_t i) {
    if (i >= s.size())
        return s.size();
    if (s[i] == '"')
        return skip_string(s, i);
    if (s[i] == '{' || s[i] == '[') {
        // One counter serves both kinds of bracket, since accepted text has them properly paired.
        // Strings are skipped, so a bracket inside one does not change the depth.
        int depth = 0;
        while (i < s.size()) {
            const char c = s[i];
            if (c == '"') {
                i = skip_string(s, i);
                continue;
            }
            if (c == '{' || c == '[')
                ++depth;
            else if ((c == '}' || c == ']') && --depth == 0)
                return i + 1;
            ++i;
        }
        return s.size();
    }
    // Numbers, true, false and null have no closing mark; they run up to white space, a comma or a
    // closing bracket.
    while (i < s.size() && !is_ws(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']')
        ++i;
    return i;
}

std::size_t skip_ws(std::string_view s, std::size_t i) {
    while (i < s.size() && is_ws(s[i]))
        ++i;
    return i;
}

// One "key": value pair as byte offsets that hold in both the original and the blanked text. The
// ranges are half-open: key_start is the opening quote and key_end the byte after the closing one.
// The key itself is stored decoded.
struct Member {
    std::string key;
    std::size_t key_start = 0;
    std::size_t key_end = 0;
    std::size_t value_start = 0;
    std::size_t value_end = 0;
    std::size_t comma = npos;    // a comma that the reader sees
    std::size_t trailing = npos; // a trailing comma (JSONC), blanked for the reader
};

// `open` and `close` are the offsets of the two braces themselves, so the inside is [open + 1,
// close). Members stay in file order, duplicates included.
struct Object {
    std::size_t open = 0;
    std::size_t close = 0;
    std::vector<Member> members;
};

// The members of the object opening at `open`; `clean` is accepted JSON and
// `text` the original with the same offsets.
Object scan_object(std::string_view text, std::string_view clean, std::size_t open) {
    Object o{open, open, {}};
    std::size_t i = skip_ws(clean, open + 1);
    // After a member and its comma the next byte is either a quote or the closing brace, so the
    // loop ends on the brace and `close` can be taken from `i`.
    while (i < clean.size() && clean[i] == '"') {
        Member m;
        m.key_start = i;
        m.key_end = skip_string(clean, i);
        m.key = json::parse(clean.substr(i, m.key_end - i), nullptr, false).get<std::string>();
        // Accepted JSON has a colon here, possibly after white space; the + 1 steps over it.
        i = skip_ws(clean, m.key_end) + 1;
        m.value_start = skip_ws(clean, i);
        m.value_end = skip_value(clean, m.value_start);
        i = skip_ws(clean, m.value_end);
        if (i < clean.size() && clean[i] == ',') {
            m.comma = i;
            i = skip_ws(clean, i + 1);
        } else {
            for (std::size_t j = m.value_end; j < i; ++j)
                if (text[j] == ',' && clean[j] == ' ')
                    m.trailing = j;
        }
        o.members.push_back(std::move(m));
    }
    o.close = i;
    return o;
}

// The last member named `key` (the one the reader keeps), or nothing.
const Member* find_member(const Object& o, std::string_view key) {
    // The pointer leads into o.members, so it is valid only while that Object lives and its vector
    // does not change. remove_member also derives the member's index from it.
    for (auto it = o.members.rbegin(); it != o.members.rend(); ++it)
        if (it->key == key)
            return &*it;
    return nullptr;
}

// Either a line feed or a carriage return ends a line, so LF, CR LF and lone CR files all work.
std::size_t line_start(std::string_view t, std::size_t pos) {
    while (pos > 0 && t[pos - 1] != '\n' && t[pos - 1] != '\r')
        --pos;
    return pos;
}

// Gives the leading blanks of the whole line, even when `pos` lies further along it, as it does
// for the brace in "  "a": {".
std::string line_indent(std::string_view t, std::size_t pos) {
    const std::size_t start = line_start(t, pos);
    std::size_t end = start;
    while (end < t.size() && is_blank(t[end]))
        ++end;
    return std::string(t.substr(start, end - start));
}

// True when only blanks precede `pos` on its line and a line break precedes
// the line.
bool own_line(std::string_view t, std::size_t pos) {
    const std::size_t start = line_start(t, pos);
    // A key on the first line never counts, however it is indented. Callers go on to break_before,
    // which needs a line break to exist.
    return start > 0 && std::ranges::all_of(t.substr(start, pos - start), is_blank);
}

// Where the line break before the line holding `pos` starts (a CR LF pair
// counts as one).
std::size_t break_before(std::string_view t, std::size_t pos) {
    std::size_t start = line_start(t, pos);
    if (start >= 2 && t[start - 1] == '\n' && t[start - 2] == '\r')
        return start - 2;
    // `pos` must not be on the first line: start would be 0 and the subtraction would wrap. The
    // callers rule that out through own_line or a check for offset 0.
    return start - 1;
}

// How the file is written: its line ending, one level of indentation, and the text between a key
// and its value. layout_of replaces these defaults with what it finds, so that new members look
// like their neighbours.
struct Layout {
    std::string eol = "\n";
    std::string unit = "  ";
    std::string colon = ": ";
};

// Replaces `len` bytes at offset `at` with `with`; a length of 0 inserts and an empty `with`
// deletes. Offsets refer to the text before the edit, so the splices of one edit need no adjusting
// for each other.
struct Splice {
    std::size_t at;
    std::size_t len;
    std::string with;
};

std::string apply_splices(std::string_view text, std::vector<Splice> splices) {
    // By position, splices at one position in the order they were made (an
    // edit has two or three: a stable insertion sort).
    for (std::size_t i = 1; i < splices.size(); ++i)
        for (std::size_t j = i; j > 0 && splices[j - 1].at > splices[j].at; --j)
            std::swap(splices[j - 1], splices[j]);
    std::string out;
    std::size_t pos = 0;
    for (const auto& s : splices) {
        // Copies the untouched bytes between two splices. The ranges must not overlap, or `s.at -
        // pos` would wrap around.
        out.append(text.substr(pos, s.at - pos));
        out.append(s.with);
        pos = s.at + s.len;
    }
    out.append(text.substr(pos));
    return out;
}

// `value` laid out one member per line in the file's own indentation unit,
// continuation lines starting with `base`.
std::string render(const json& value, const Layout& l, const std::string& base) {
    std::string dumped;
    // dump takes an indentation as a count and one character, so a unit of mixed tabs and spaces
    // cannot be passed on and two spaces are used instead.
    if (!l.unit.empty() && std::ranges::all_of(l.unit, [&](char c) { return c == l.unit[0]; }))
        dumped = value.dump(static_cast<int>(l.unit.size()), l.unit[0]);
    else
        dumped = value.dump(2);
    std::string out;
    for (const char c : dumped) {
        // The dump escapes line breaks inside strings, so each '\n' here is one of layout. The
        // first line gets no `base`, since it follows the key on a line that is already indented.
        if (c == '\n')
            out += l.eol + base;
        else
            out += c;
    }
    return out;
}

std::string member_text(std::string_view key, const json& value, const Layout& l,
                        const std::string& indent, bool multiline) {
    // json(...).dump() quotes and escapes the key. The one-line form is compact and ignores
    // l.colon, as in "k":{"a":1}; the other form uses the file's colon and may span several lines.
    return json(std::string(key)).dump() + (multiline ? l.colon : std::string(":")) +
           (multiline ? render(value, l, indent) : value.dump());
}

// Only queues splices; nothing changes until apply_splices runs. There are three cases: an empty
// object, a last member that shares its line with other text, and a last member on a line of its
// own.
void insert_member(std::string_view t, const Object& o, std::string_view key, const json& value,
                   const Layout& l, std::vector<Splice>& out) {
    if (o.members.empty()) {
        const std::string base = line_indent(t, o.open);
        const std::string indent = base + l.unit;
        const std::string member = l.eol + indent + member_text(key, value, l, indent, true);
        // With only white space between the braces, all of it is replaced, so the closing brace
        // lands on its own line at the base indentation. Otherwise a comment sits there, and the
        // member goes in front of it to keep it.
        if (all_ws(t.substr(o.open + 1, o.close - o.open - 1)))
            out.push_back({o.open + 1, o.close - o.open - 1, member + l.eol + base});
        else
            out.push_back({o.open + 1, 0, member});
        return;
    }
    const Member& last = o.members.back();
    // The object is written on one line, so the new member joins that line: {"a":1} becomes
    // {"a":1,"k":2}. A space follows the new comma only if some existing comma has one.
    if (!own_line(t, last.key_start)) {
        const bool spaced = std::ranges::any_of(
            o.members, [&](const Member& m) { return m.comma != npos && t[m.comma + 1] == ' '; });
        out.push_back({last.value_end, 0,
                       std::string(spaced ? ", " : ",") + member_text(key, value, l, {}, false)});
        return;
    }
    const std::string indent = line_indent(t, last.key_start);
    const bool trailing = last.trailing != npos;
    const std::size_t after = trailing ? last.trailing + 1 : last.value_end;
    const std::size_t eol = t.find_first_of("\r\n", after);
    // At the end of the last member's line, after its comment, unless the
    // object closes on that line or a block comment runs on past it.
    const bool to_line_end =
        eol != npos && eol < o.close && t.substr(after, eol - after).find("/*") == npos;
    // The old last value now needs a separator. It goes directly after the value, ahead of a
    // comment on that line, where it would be lost. It is also queued before the new member,
    // because the two can share one offset and apply_splices keeps their order.
    if (!trailing)
        out.push_back({last.value_end, 0, ","});
    out.push_back(
        {to_line_end ? eol : after, 0,
         l.eol + indent + member_text(key, value, l, indent, true) + (trailing ? "," : "")});
}

// The exact inverse of insert_member for the layouts it writes, and a tidy
// removal for others.
void remove_member(std::string_view t, const Object& o, const Member& m, std::vector<Splice>& out) {
    // The removed range takes the member's own comma along, whether it separates members or trails
    // the last one.
    const std::size_t end =
        m.comma != npos ? m.comma + 1 : (m.trailing != npos ? m.trailing + 1 : m.value_end);
    // The sole member with nothing but white space around it: everything between the braces goes,
    // so { "a": 1 } becomes {}. If a comment stands there, the cases below take out just the
    // member and leave the comment.
    if (o.members.size() == 1 && all_ws(t.substr(o.open + 1, m.key_start - o.open - 1)) &&
        all_ws(t.substr(end, o.close - end))) {
        out.push_back({o.open + 1, o.close - o.open - 1, ""});
        return;
    }
    // Pointer arithmetic gives the position, so `m` must be an element of o.members and not a
    // copy.
    const auto index = static_cast<std::size_t>(&m - o.members.data());
    const bool last = index + 1 == o.members.size();
    if (own_line(t, m.key_start)) {
        // Taking the line break before the member, and not the one after it, removes its line
        // without leaving a blank one.
        const std::size_t from = break_before(t, m.key_start);
        out.push_back({from, end - from, ""});
        // The last member had no comma, so the one before it would now be followed by the closing
        // brace, which strict JSON rejects. That comma is removed as well; it exists because
        // another member followed it.
        if (last && index > 0 && m.comma == npos && m.trailing == npos)
            out.push_back({o.members[index - 1].comma, 1, ""});
        return;
    }
    if (index > 0) {
        // Cuts from the previous comma to the end of the value and leaves the member's own comma
        // to separate its neighbours: {"a":1,"b":2,"c":3} without b is {"a":1,"c":3}.
        const std::size_t from = o.members[index - 1].comma;
        out.push_back({from, m.value_end - from, ""});
    } else if (!last) {
        // The first of several members on a line: the cut runs up to the next key, so the
        // separating comma and the space after it go too.
        out.push_back({m.key_start, o.members[1].key_start - m.key_start, ""});
    } else {
        out.push_back({m.key_start, end - m.key_start, ""});
    }
}

Layout layout_of(std::string_view t, const Object& root) {
    Layout l;
    // One CR LF anywhere is enough for new lines to be written with CR LF.
    if (t.find("\r\n") != npos)
        l.eol = "\r\n";
    // A first guess, kept if no member below shows the unit: a tab when some line starts with one,
    // otherwise two spaces.
    l.unit = t.find("\n\t") != npos ? "\t" : "  ";
    const std::string base = line_indent(t, root.open);
    for (const auto& m : root.members) {
        if (!own_line(t, m.key_start))
            continue;
        const std::string indent = line_indent(t, m.key_start);
        // The unit is what a member's indentation adds to that of the root brace, taken from the
        // first member that shows it. With the brace at column 0 and a key after four spaces, it
        // is four spaces.
        if (indent.size() > base.size() && indent.starts_with(base)) {
            l.unit = indent.substr(base.size());
            break;
        }
    }
    if (!root.members.empty()) {
        const Member& m = root.members.front();
        // The spacing of the first member is copied only if it is one of these three forms.
        // Aligned columns, line breaks or comments around the colon leave the default ": ".
        if (std::string_view sep = t.substr(m.key_end, m.value_start - m.key_end);
            sep == ":" || sep == ": " || sep == " : ")
            l.colon = std::string(sep);
    }
    return l;
}

std::expected<std::string, std::string> clean_json(std::string_view text, std::string_view format) {
    // Plain JSON is passed through unchanged, so comments and trailing commas in it reach the
    // reader, which is left to judge them. Every other format name is handled as JSONC.
    if (format == "json")
        return std::string(text);
    return blank_jsonc(text);
}

std::expected<std::optional<json>, std::string> parse_json(std::string_view text,
                                                           std::string_view format) {
    // A blank text is reported as "no configuration", which differs both from an error and from a
    // file holding null; edit then writes the file from scratch.
    if (all_ws(text))
        return std::nullopt;
    auto clean = clean_json(text, format);
    if (!clean)
        return std::unexpected(clean.error());
    auto parsed = json_text::parse(*clean);
    if (!parsed)
        return std::unexpected(parsed.error());
    return std::optional<json>(std::move(*parsed));
}

// Sets or removes text[merge_key][server_name]. An `entry` adds or replaces the value, and no
// `entry` takes it out. The offsets are found in the blanked text and the splices applied to the
// original, which is how comments outside the edited part survive.
std::expected<std::string, std::string> edit_json(std::string_view text, std::string_view format,
                                                  std::string_view merge_key,
                                                  std::string_view server_name,
                                                  const std::optional<json>& entry) {
    auto cleaned = clean_json(text, format);
    if (!cleaned)
        return std::unexpected(cleaned.error());
    const std::string& clean = *cleaned;
    std::size_t open = 0;
    // A UTF-8 byte order mark takes three bytes ahead of the root brace. It is skipped and not cut
    // off, since the offsets must still fit the original text.
    if (clean.starts_with("\xEF\xBB\xBF"))
        open = 3;
    open = skip_ws(clean, open);
    if (open >= clean.size() || clean[open] != '{')
        return std::unexpected("the root is not an object");
    const Object root = scan_object(text, clean, open);
    const Layout l = layout_of(text, root);
    const Member* section = find_member(root, merge_key);
    std::vector<Splice> splices;

    if (!entry) {
        // Nothing to remove: the text comes back byte for byte, as it does below when the section
        // lacks this name.
        if (section == nullptr || clean[section->value_start] != '{')
            return std::string(text);
        const Object inner = scan_object(text, clean, section->value_start);
        const Member* ours = find_member(inner, server_name);
        if (ours == nullptr)
            return std::string(text);
        // The only entry takes its whole section with it, so no empty object stays behind.
        if (inner.members.size() == 1)
            remove_member(text, root, *section, splices);
        else
            remove_member(text, inner, *ours, splices);
        return apply_splices(text, std::move(splices));
    }

    const std::string name(server_name);
    if (section == nullptr) {
        // The double braces build an object with one member, {name: entry}, and not an array of
        // two elements.
        insert_member(text, root, merge_key, json{{name, *entry}}, l, splices);
    } else if (clean[section->value_start] != '{') {
        // The section exists but holds something other than an object, such as null. Its value is
        // replaced as a whole, while the key and the text around it stay.
        const bool multiline = own_line(text, section->key_start);
        const json value{{name, *entry}};
        splices.push_back(
            {section->value_start, section->value_end - section->value_start,
             multiline ? render(value, l, line_indent(text, section->key_start)) : value.dump()});
    } else {
        const Object inner = scan_object(text, clean, section->value_start);
        if (const Member* ours = find_member(inner, server_name)) {
            // Only the value's bytes are replaced, so the key, the comma and nearby comments keep
            // their place. If the key shares its line, the new value is written compactly on that
            // line.
            const bool multiline = own_line(text, ours->key_start);
            splices.push_back({ours->value_start, ours->value_end - ours->value_start,
                               multiline ? render(*entry, l, line_indent(text, ours->key_start))
                                         : entry->dump()});
        } else {
            insert_member(text, inner, server_name, *entry, l, splices);
        }
    }
    return apply_splices(text, std::move(splices));
}

// ---- TOML ----------------------------------------------------------------------

json toml_to_json(const toml::node& n) {
    // Converts a TOML tree to JSON recursively, so that edit can compare configurations of each
    // format with the same json equality.
    if (const auto* t = n.as_table()) {
        json o = json::object();
        for (auto&& [k, v] : *t)
            o[std::string(k.str())] = toml_to_json(v);
        return o;
    }
    if (const auto* a = n.as_array()) {
        json arr = json::array();
        for (auto&& v : *a)
            arr.push_back(toml_to_json(v));
        return arr;
    }
    if (const auto* v = n.as_string())
        return v->get();
    if (const auto* v = n.as_integer())
        return v->get();
    if (const auto* v = n.as_floating_point())
        return v->get();
    if (const auto* v = n.as_boolean())
        return v->get();
    // Dates and times: their TOML text.
    std::ostringstream out;
    n.visit([&](auto&& value) { out << value; });
    return out.str();
}

std::expected<std::optional<json>, std::string> parse_toml(std::string_view text) {
    // Only white space counts as no configuration. A text with nothing but comments is parsed and
    // gives an empty object, so edit keeps those comments.
    if (all_ws(text))
        return std::nullopt;
    if (text.find('\0') != npos)
        return std::unexpected("NUL byte");
    auto result = toml::parse(text);
    if (!result) {
        const auto& err = result.error();
        return std::unexpected(std::string(err.description()) + " at line " +
                               std::to_string(err.source().begin.line) + ", column " +
                               std::to_string(err.source().begin.column));
    }
    return std::optional<json>(toml_to_json(result.table()));
}

bool bare_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

bool bare_key(std::string_view k) {
    // An empty key has to be quoted in TOML, hence the first test. A key with a dot, such as a.b,
    // also fails and gets quotes; written bare it would be read as two nested keys.
    return !k.empty() && std::ranges::all_of(k, bare_char);
}

std::string toml_string(const std::string& s) {
    std::string out;
    // The escapes JSON writes are valid in TOML basic strings as well. The one difference is DEL,
    // which the JSON dump leaves raw and TOML allows only in escaped form.
    for (const char c : json(s).dump()) {
        if (c == '\x7F')
            out += "\\u007F";
        else
            out += c;
    }
    return out;
}

std::string toml_key(const std::string& k) {
    return bare_key(k) ? k : toml_string(k);
}

// Writes a JSON value on a single line, calling itself for nested ones; the first part that cannot
// be expressed ends the whole conversion with its message. {"a":[1,true]} becomes { a = [1, true]
// }.
std::expected<std::string, std::string> toml_value(const json& v) {
    switch (v.type()) {
    case json::value_t::string:
        return toml_string(v.get<std::string>());
    case json::value_t::boolean:
    case json::value_t::number_integer:
    case json::value_t::number_float:
        return v.dump();
    case json::value_t::number_unsigned:
        // TOML integers are signed 64-bit. nlohmann::json can hold unsigned values up to twice
        // that range, so the upper half is refused.
        if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
            return std::unexpected("the entry holds an integer TOML cannot hold");
        return v.dump();
    case json::value_t::array: {
        std::string out = "[";
        for (std::size_t i = 0; i < v.size(); ++i) {
            auto item = toml_value(v[i]);
            if (!item)
                return item;
            out += (i == 0 ? "" : ", ") + *item;
        }
        return out + "]";
    }
    case json::value_t::object: {
        if (v.empty())
            return std::string("{}");
        std::string out = "{ ";
        bool first = true;
        for (const auto& [k, item] : v.items()) {
            auto text = toml_value(item);
            if (!text)
                return text;
            out += (first ? "" : ", ") + toml_key(k) + " = " + *text;
            first = false;
        }
        return out + " }";
    }
    // Null lands here: TOML has no such value, and dropping the key without a word would change
    // the entry.
    default:
        return std::unexpected("the entry holds a value TOML cannot hold");
    }
}

// "[merge_key.server_name]" and one "key = value" line per member.
std::expected<std::string, std::string> toml_block(std::string_view merge_key,
                                                   std::string_view server_name, const json& entry,
                                                   const std::string& eol) {
    std::string out =
        "[" + toml_key(std::string(merge_key)) + "." + toml_key(std::string(server_name)) + "]";
    // Nested objects become inline tables through toml_value, so a block has exactly one header.
    // That lets edit_toml replace a table and its subtables with a single splice. No line break
    // follows the last line; the caller decides on that.
    for (const auto& [k, v] : entry.items()) {
        auto value = toml_value(v);
        if (!value)
            return value;
        out += eol + toml_key(k) + " = " + *value;
    }
    return out;
}

// A bracketed line and its decoded keys. The table it opens runs up to the next element's start,
// or to the end of the text.
struct TomlHeader {
    std::size_t start = 0; // the line's first byte
    std::vector<std::string> path;
};

// The key path of a header's `a."b".c]` text, or nothing when it cannot be
// read here (the parser has judged the file already).
std::optional<std::vector<std::string>> header_path(std::string_view line) {
    std::vector<std::string> path;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_blank(line[i]))
            ++i;
        if (i >= line.size())
            return std::nullopt;
        if (line[i] == '"') {
            const std::size_t end = skip_string(line, i);
            // The JSON parser decodes the quoted key. An escape that TOML has and JSON lacks, such
            // as \U with eight digits, gives a discarded value and so no path.
            const json key = json::parse(line.substr(i, end - i), nullptr, false);
            if (!key.is_string())
                return std::nullopt;
            path.push_back(key.get<std::string>());
            i = end;
        } else if (line[i] == '\'') {
            // Single quotes hold literal text, so no escapes are decoded and the next quote always
            // closes the key.
            const std::size_t end = line.find('\'', i + 1);
            if (end == npos)
                return std::nullopt;
            path.emplace_back(line.substr(i + 1, end - i - 1));
            i = end + 1;
        } else {
            const std::size_t start = i;
            while (i < line.size() && bare_char(line[i]))
                ++i;
            if (i == start)
                return std::nullopt;
            path.emplace_back(line.substr(start, i - start));
        }
        while (i < line.size() && is_blank(line[i]))
            ++i;
        // Only a bracket after a complete key ends the path: a."b.c"] gives the two keys a and
        // b.c. The caller has already cut off the opening bracket or brackets.
        if (i < line.size() && line[i] == ']')
            return path;
        if (i >= line.size() || line[i] != '.')
            return std::nullopt;
        ++i;
    }
    return std::nullopt;
}

// The table headers of a TOML text (arrays of tables included), skipping
// lines inside multi-line strings.
std::vector<TomlHeader> toml_headers(std::string_view t) {
    std::vector<TomlHeader> headers;
    bool in_multi = false;
    char quote = 0;
    std::size_t line = 0;
    while (line < t.size()) {
        std::size_t end = t.find('\n', line);
        if (end == npos)
            end = t.size();
        const std::string_view text = t.substr(line, end - line);
        std::size_t i = 0;
        // A line that begins inside a multi-line string may start with a bracket that is mere
        // text, so it is not looked at for a header.
        if (!in_multi) {
            while (i < text.size() && is_blank(text[i]))
                ++i;
            if (i < text.size() && text[i] == '[') {
                const bool array = i + 1 < text.size() && text[i + 1] == '[';
                auto path = header_path(text.substr(i + (array ? 2 : 1)));
                // If the path cannot be read, the line is still recorded with an empty path. It
                // matches no section in path_starts, yet it still marks where the table before it
                // ends.
                headers.push_back({line, path.value_or(std::vector<std::string>{})});
            }
        }
        // Follow strings to the line's end, to know whether one stays open.
        for (; i < text.size(); ++i) {
            const char c = text[i];
            if (in_multi) {
                // Backslashes escape only in the double-quoted kind; in the single-quoted kind
                // they are plain characters.
                if (quote == '"' && c == '\\') {
                    ++i;
                } else if (c == quote && text.compare(i, 3, std::string(3, quote)) == 0) {
                    in_multi = false;
                    i += 2;
                    // Up to two more quotes may directly precede the closing three as content. The
                    // extra ones are passed over here, so that they do not seem to open a new
                    // string.
                    while (i + 1 < text.size() && text[i + 1] == quote)
                        ++i;
                }
                continue;
            }
            // The rest of the line is a comment, and quotes in it must not change the state.
            if (c == '#')
                break;
            if ((c == '"' || c == '\'') && text.compare(i, 3, std::string(3, c)) == 0) {
                in_multi = true;
                quote = c;
                i += 2;
            } else if (c == '"') {
                // skip_string returns the index after the closing quote; the - 1 makes up for the
                // loop's own ++i.
                i = skip_string(text, i) - 1;
            } else if (c == '\'') {
                const std::size_t close = text.find('\'', i + 1);
                i = close == npos ? text.size() : close;
            }
        }
        line = end + 1;
    }
    return headers;
}

// Just past the last character that is not white space in [from, to).
std::size_t content_end(std::string_view t, std::size_t from, std::size_t to) {
    // Keeps blank lines between tables out of the replaced range, so that the spacing before the
    // next header survives. The result is never below `from`.
    while (to > from && is_ws(t[to - 1]))
        --to;
    return to;
}

bool path_starts(const std::vector<std::string>& path, std::string_view a,
                 std::optional<std::string_view> b = std::nullopt) {
    if (path.empty() || path[0] != a)
        return false;
    // A longer path matches too: [a.b.c] starts with a and b, so a server's subtables count as
    // part of it. Without `b`, every table under `a` matches, including [a] itself.
    return !b || (path.size() >= 2 && path[1] == *b);
}

// The line "server_name = value" in the block [from, to), as the byte range
// of its value (the rest of the line, less a comment) and of the whole line.
struct KeyLine {
    // All three are offsets into the whole text, not into the line, so they can go straight into a
    // Splice.
    std::size_t line = 0;
    std::size_t value = 0;
    std::size_t value_end = 0;
};

std::optional<KeyLine> find_key_line(std::string_view t, std::size_t from, std::size_t to,
                                     std::string_view key) {
    // `from` is the header's own line. It needs no special case: it starts with a bracket, so no
    // bare key is read from it and no equals sign follows.
    for (std::size_t line = from; line < to;) {
        std::size_t end = t.find('\n', line);
        if (end == npos || end > to)
            end = to;
        const std::string_view text = t.substr(line, end - line);
        std::size_t i = 0;
        while (i < text.size() && is_blank(text[i]))
            ++i;
        // Left unset when a quoted key cannot be decoded; an unset optional never equals `key`, so
        // the line is passed over.
        std::optional<std::string> name;
        std::size_t after = i;
        if (i < text.size() && text[i] == '"') {
            after = skip_string(text, i);
            const json k = json::parse(text.substr(i, after - i), nullptr, false);
            if (k.is_string())
                name = k.get<std::string>();
        } else if (i < text.size() && text[i] == '\'') {
            const std::size_t close = text.find('\'', i + 1);
            if (close != npos) {
                name = std::string(text.substr(i + 1, close - i - 1));
                after = close + 1;
            }
        } else {
            while (after < text.size() && bare_char(text[after]))
                ++after;
            name = std::string(text.substr(i, after - i));
        }
        while (after < text.size() && is_blank(text[after]))
            ++after;
        // The equals sign must directly follow the key, blanks aside. A dotted key such as name.x
        // = 1 therefore does not match name.
        if (name == key && after < text.size() && text[after] == '=') {
            std::size_t v = after + 1;
            while (v < text.size() && is_blank(text[v]))
                ++v;
            std::size_t e = v;
            while (e < text.size() && text[e] != '#') {
                if (text[e] == '"')
                    e = skip_string(text, e);
                else if (text[e] == '\'')
                    e = std::min(text.size(), text.find('\'', e + 1) + 1);
                else
                    ++e;
            }
            // Trims the blanks before a comment and, in CR LF files, the carriage return, which is
            // still part of `text`.
            while (e > v && is_ws(text[e - 1]))
                --e;
            return KeyLine{line, line + v, line + e};
        }
        line = end + 1;
    }
    return std::nullopt;
}

// Looks for the server in two forms: as its own table [merge_key.server_name], or as a key in the
// [merge_key] table. The form that is found is edited in place; a new server gets a table of its
// own.
std::expected<std::string, std::string> edit_toml(std::string_view t, std::string_view merge_key,
                                                  std::string_view server_name,
                                                  const std::optional<json>& entry) {
    const std::string eol = t.find("\r\n") != npos ? "\r\n" : "\n";
    const auto headers = toml_headers(t);
    const auto next_start = [&](std::size_t i) {
        return i + 1 < headers.size() ? headers[i + 1].start : t.size();
    };
    // Our table and the tables right below it that belong to it.
    std::optional<std::size_t> first, last, group_last, section;
    for (std::size_t i = 0; i < headers.size(); ++i) {
        if (headers[i].path.size() == 1 && headers[i].path[0] == merge_key)
            section = i;
        if (path_starts(headers[i].path, merge_key, server_name)) {
            if (!first)
                first = i;
            // `last` moves on only while the matching headers are adjacent. With matches at 2, 3
            // and 5 the range ends with header 3, so the foreign table at 4 is not swallowed.
            if (!last || *last + 1 == i)
                last = i;
        }
        // The last table of the section, whichever server it belongs to; a new server is placed
        // after it.
        if (path_starts(headers[i].path, merge_key))
            group_last = i;
    }
    std::vector<Splice> splices;
    // The server as a key of its section's own table: "[section]" then
    // "name = { ... }".
    std::optional<KeyLine> key_line;
    // The key form is searched for only if no header names the server, and only within the
    // section's own table, up to the next header.
    if (!first && section)
        key_line = find_key_line(t, headers[*section].start, next_start(*section), server_name);
    if (key_line) {
        if (entry) {
            auto value = toml_value(*entry);
            if (!value)
                return value;
            // Only the value changes; the key, its indentation and a comment after the value stay
            // as they were.
            splices.push_back({key_line->value, key_line->value_end - key_line->value, *value});
        } else {
            const std::size_t from = key_line->line == 0 ? 0 : break_before(t, key_line->line);
            std::size_t to = t.find('\n', key_line->value_end);
            to = to == npos ? t.size() : to;
            if (from == 0 && to < t.size())
                ++to;
            splices.push_back({from, to - from, ""});
        }
        return apply_splices(t, std::move(splices));
    }
    if (!entry) {
        if (!first)
            return std::string(t);
        // Starting at the end of the content before the table takes the blank line above it along,
        // which undoes the insertion below: "a=1\n\n[s.n]\nk=1\n" goes back to "a=1\n".
        const std::size_t from = content_end(t, 0, headers[*first].start);
        const std::size_t to = content_end(t, from, next_start(*last));
        // If our table comes first in the file, the white space after it goes too, so the result
        // does not begin with blank lines.
        splices.push_back({from, (from == 0 ? skip_ws(t, to) : to) - from, ""});
        return apply_splices(t, std::move(splices));
    }
    auto block = toml_block(merge_key, server_name, *entry, eol);
    if (!block)
        return block;
    if (first) {
        const std::size_t from = headers[*first].start;
        // The range covers the subtables in the run as well. They have to go, because the new
        // block already holds nested objects as inline tables.
        const std::size_t to = content_end(t, from, next_start(*last));
        splices.push_back({from, to - from, *block});
    } else if (group_last) {
        // Placed after the section's last table, with one blank line between, so that the servers
        // stay together. The white space that followed that table now follows the new block.
        const std::size_t at = content_end(t, headers[*group_last].start, next_start(*group_last));
        splices.push_back({at, 0, eol + eol + *block});
    } else {
        // No table of this section exists, so the block goes after the last content of the file,
        // ahead of its final line breaks.
        const std::size_t at = content_end(t, 0, t.size());
        splices.push_back({at, 0, (at == 0 ? std::string() : eol + eol) + *block});
    }
    return apply_splices(t, std::move(splices));
}

} // namespace

bool known_format(std::string_view format) {
    return format == "json" || format == "jsonc" || format == "toml";
}

std::expected<std::optional<json>, std::string> parse(std::string_view text,
                                                      std::string_view format) {
    // Format names are not checked here: everything but "toml" goes to the JSON reader. Use
    // known_format to tell whether a name is supported.
    if (format == "toml")
        return parse_toml(text);
    return parse_json(text, format);
}

// `config` is the parsed form of `text`, and `intended` the whole configuration wanted afterwards;
// the caller supplies both. The edit itself uses merge_key, server_name and entry, and `intended`
// then serves to check the outcome. The flag in the result is false when the text is returned
// unchanged.
std::expected<Edit, std::string> edit(std::string_view text, std::string_view format,
                                      const std::optional<json>& config, std::string_view merge_key,
                                      std::string_view server_name,
                                      const std::optional<json>& entry, const json& intended) {
    // Already as wanted, so the text keeps its exact bytes even if our own layout would differ.
    if (config && *config == intended)
        return Edit{std::string(text), false};
    std::string result;
    try {
        // A blank file has no config and a file holding null has a null one; neither has members
        // to splice into.
        if (!config || config->is_null()) {
            // Nothing to keep: the whole configuration is written.
            if (!entry)
                return Edit{std::string(text), false};
            if (format == "toml") {
                auto block = toml_block(merge_key, server_name, *entry, "\n");
                if (!block)
                    return std::unexpected(block.error());
                result = *block + "\n";
            } else {
                // Here `intended` is written directly, so it must be the complete configuration
                // and not just our section.
                result = intended.dump(2);
            }
        } else {
            auto edited = format == "toml" ? edit_toml(text, merge_key, server_name, entry)
                                           : edit_json(text, format, merge_key, server_name, entry);
            if (!edited)
                return std::unexpected(edited.error());
            result = std::move(*edited);
        }
    } catch (const json::exception& e) {
        return std::unexpected(json_text::error_text(e));
    }
    // Taking the entry out may leave a section the file names on its own
    // (an empty "[section]" table): that is kept.
    json kept_section = config && config->is_object() ? *config : json::object();
    // Builds the second acceptable outcome of a removal: the old configuration with just the
    // server erased. If "s" held only "n", this gives {"s": {}}, even where `intended` has no "s".
    if (!entry && kept_section.contains(std::string(merge_key)) &&
        kept_section[std::string(merge_key)].is_object())
        kept_section[std::string(merge_key)].erase(std::string(server_name));
    // The edited text is parsed again and compared, because the splices rest on hand-written
    // scanning. A blank result counts as an empty object.
    auto reparsed = parse(result, format);
    const json after = reparsed && *reparsed ? **reparsed : json::object();
    // When an entry is set, only an exact match with `intended` passes; the looser comparison
    // applies to removals alone. On a mismatch the edited text is dropped and the caller gets an
    // error.
    if (!reparsed || (after != intended && (entry || after != kept_section)))
        return std::unexpected(
            std::string("the edited file would not read back as the intended configuration; "
                        "nothing was written"));
    return Edit{std::move(result), true};
}

} // namespace kestrovan::config_edit
