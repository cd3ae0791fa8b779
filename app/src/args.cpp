// Argument decoding and the shared pieces of the command surface.
#include "fmt.hpp"
#include "kestrovan/app/commands.hpp"
#include "kestrovan/app/secret_text.hpp"
#include "kestrovan/text.hpp"
#include "page_records.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kestrovan::app {

namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// How a wrong value is described in an argument error. String contents are
// never quoted: an argument may be a password or a token.
std::string describe(const json& v) {
    // Switches on the stored type because is_number_integer() is true for unsigned numbers as
    // well; reading a large unsigned value as signed would print it as negative.
    switch (v.type()) {
    case json::value_t::null:
        return "null";
    case json::value_t::boolean:
        return fmt("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer:
        return fmt("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_unsigned:
        return fmt("integer `{}`", v.get<std::uint64_t>());
    case json::value_t::number_float:
        return fmt("floating point `{}`", v.dump());
    case json::value_t::string:
        return "string";
    case json::value_t::array:
        return "sequence";
    case json::value_t::object:
        return "map";
    default:
        return "value";
    }
}

// For a string given where a number belongs this yields "invalid type: string, expected u32".
std::string wrong_type(const json& v, std::string_view expected) {
    return fmt("invalid type: {}, expected {}", describe(v), expected);
}

// The shapes array and payload arguments carry (pending items, a toast's
// request) need far less than any JSON text may hold; these caps keep every
// later copy and walk of an argument small and shallow.
constexpr std::size_t kMaxArrayElements = 1000;
constexpr std::size_t kMaxArgumentDepth = 32; // the argument itself is level 1

// True when `v` nests arrays and objects at most `limit` levels deep.
// Iterative: the value may come from code that never went through a reader.
bool within_depth(const json& v, std::size_t limit) {
    // Each entry pairs a value with its level. The pointers lead into `v`, which nothing changes
    // during the walk, so they stay valid without copying.
    std::vector<std::pair<const json*, std::size_t>> stack{{&v, 1}};
    while (!stack.empty()) {
        const auto [value, level] = stack.back();
        stack.pop_back();
        // Plain values are skipped before the level test, so only containers count: in [[1]] the
        // outer array is level 1, the inner one level 2, and the number adds none.
        if (!value->is_structured())
            continue;
        if (level > limit)
            return false;
        for (const auto& child : *value)
            stack.emplace_back(&child, level + 1);
    }
    return true;
}

std::expected<void, std::string> check_shape(const json& v) {
    if (!within_depth(v, kMaxArgumentDepth))
        return std::unexpected(fmt("nested deeper than {} levels", kMaxArgumentDepth));
    return {};
}

// nlohmann keeps a parsed non-negative number as unsigned, but JSON built in code from an int can
// hold a positive number as signed, so both forms are accepted. The unsigned test must come first,
// because the integer test matches both.
std::expected<std::uint32_t, std::string> decode_u32(const json& v) {
    constexpr std::uint64_t max = std::numeric_limits<std::uint32_t>::max();
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (n > max)
            return std::unexpected(fmt("invalid value: {}, expected u32", describe(v)));
        return static_cast<std::uint32_t>(n);
    }
    if (v.is_number_integer()) {
        auto n = v.get<std::int64_t>();
        // -1 fails the first half, 4294967296 the second; 4294967295 is the largest value that
        // passes.
        if (n < 0 || static_cast<std::uint64_t>(n) > max)
            return std::unexpected(fmt("invalid value: {}, expected u32", describe(v)));
        return static_cast<std::uint32_t>(n);
    }
    // Floating point numbers end up here even when they are whole: 5.0 is refused as a wrong type.
    return std::unexpected(wrong_type(v, "u32"));
}

std::expected<std::string, std::string> decode_string(const json& v) {
    if (!v.is_string())
        return std::unexpected(wrong_type(v, "a string"));
    return v.get<std::string>();
}

// A signed whole number of milliseconds, no further from 0 than a double
// holds exactly.
std::expected<std::int64_t, std::string> decode_offset_ms(const json& v) {
    // 9007199254740992; above it a double can no longer tell every whole number from its
    // neighbour.
    constexpr std::int64_t kMax = std::int64_t{1} << 53;
    if (v.is_number_integer()) {
        // Large unsigned values have to be compared as unsigned. Read as signed,
        // 18446744073709551615 would turn into -1 and pass the range check.
        if (v.is_number_unsigned()) {
            const auto n = v.get<std::uint64_t>();
            if (n <= static_cast<std::uint64_t>(kMax))
                return static_cast<std::int64_t>(n);
        } else if (const auto n = v.get<std::int64_t>(); n >= -kMax && n <= kMax) {
            return n;
        }
        return std::unexpected(fmt("invalid value: {}, expected milliseconds", describe(v)));
    }
    return std::unexpected(wrong_type(v, "an integer"));
}

// The approval toast payload: every member of its record but the optional ones required, re-written
// in the record's member order; text and counts checked, the item passed on.
std::expected<ordered_json, std::string> decode_toast_payload(const json& v) {
    constexpr std::string_view kExpected = "struct ApprovalToastPayload";
    if (!v.is_object())
        return std::unexpected(wrong_type(v, kExpected));
    if (auto shaped = check_shape(v); !shaped)
        return std::unexpected(std::move(shaped.error()));
    ordered_json out = ordered_json::object();
    // Walks the record's member table and not the input. That gives the output its order, and it
    // silently drops keys the record does not know.
    for (const auto& m : ToastPayload::members) {
        const std::string key(m.key);
        auto it = v.find(key);
        // Only a missing key counts as absent. A member that is present but null goes on to the
        // decoding below, so a null string or number is an error even when the member is optional.
        if (it == v.end()) {
            if (m.optional)
                continue;
            return std::unexpected(fmt("missing field `{}`", m.key));
        }
        // Has to stand before the plain number case, which decodes as u32 and would refuse a
        // negative offset.
        if (m.optional && m.type == "number") {
            // The clock offset: a whole number of milliseconds, either sign.
            auto n = decode_offset_ms(*it);
            if (!n)
                return std::unexpected(fmt("field `{}`: {}", m.key, n.error()));
            out[key] = *n;
        } else if (m.type == "string") {
            auto s = decode_string(*it);
            if (!s)
                return std::unexpected(fmt("field `{}`: {}", m.key, s.error()));
            out[key] = std::move(*s);
        } else if (m.type == "number") {
            auto n = decode_u32(*it);
            if (!n)
                return std::unexpected(fmt("field `{}`: {}", m.key, n.error()));
            out[key] = *n;
        } else {
            // Any other member is passed on with only the depth check above. Objects inside it
            // come out sorted by key, since nlohmann::json keeps them that way; the record's order
            // holds for the outer members alone.
            out[key] = ordered_json(*it);
        }
    }
    return out;
}

// An optional type that is not listed here is treated as required by decode_args.
bool optional_type(ArgType t) {
    return t == ArgType::OptString || t == ArgType::OptBoolean || t == ArgType::OptU32 ||
           t == ArgType::OptSecret;
}

// Decodes one present, non-null value.
std::expected<Args::Value, std::string> decode_value(ArgType type, const json& v) {
    // The optional types share the decoders of the required ones, because decode_args has dealt
    // with absent and null values before it calls this.
    switch (type) {
    case ArgType::String:
    case ArgType::OptString:
        return decode_string(v);
    case ArgType::Boolean:
    case ArgType::OptBoolean:
        if (!v.is_boolean())
            return std::unexpected(wrong_type(v, "a boolean"));
        return v.get<bool>();
    case ArgType::U32:
    case ArgType::OptU32:
        return decode_u32(v);
    case ArgType::Array:
        if (!v.is_array())
            return std::unexpected(wrong_type(v, "a sequence"));
        // Tested before the depth walk, so an overlong array is refused without visiting its
        // elements: 1000 pass, 1001 do not. Only the outer array is counted, not the arrays inside
        // it.
        if (v.size() > kMaxArrayElements)
            return std::unexpected(fmt("more than {} elements", kMaxArrayElements));
        if (auto shaped = check_shape(v); !shaped)
            return std::unexpected(std::move(shaped.error()));
        return ordered_json(v);
    case ArgType::ToastPayload:
        return decode_toast_payload(v);
    case ArgType::Secret:
    case ArgType::OptSecret:
        if (!v.is_string())
            return std::unexpected(wrong_type(v, "a string"));
        return SecretText(std::string(v.get_ref<const std::string&>()));
    }
    return std::unexpected("unknown argument type");
}

// A handler that asks for a name or type its command does not declare is a programming mistake,
// not bad input, hence an exception instead of an error value. Being [[noreturn]], it lets the
// accessors end in this call without a return.
[[noreturn]] void undeclared(std::string_view key, std::string_view wanted) {
    throw std::logic_error(fmt("argument `{}` is not a declared {}", key, wanted));
}

} // namespace

// Walks the declared arguments, so extra keys in the input are ignored, and stops at the first bad
// one. Every declared argument gets an entry in the result, which lets the accessors tell an
// optional one left out from a name that was never declared.
std::expected<Args, std::string> decode_args(const CommandSpec& spec, const json& args) {
    static const json empty = json::object();
    // Anything but an object, null included, is read as having no arguments: a command without
    // required ones still runs, the others report the first missing key.
    const json& obj = args.is_object() ? args : empty;
    Args out;
    for (const auto& arg : spec.args) {
        auto it = obj.find(arg.key);
        if (it == obj.end() || it->is_null()) {
            if (optional_type(arg.type)) {
                // The empty marker is what the opt_ accessors turn into nullopt or nullptr.
                out.set(arg.key, std::monostate{});
                continue;
            }
            return std::unexpected(fmt("command {} missing required key {}", spec.name, arg.key));
        }
        auto value = decode_value(arg.type, *it);
        if (!value)
            return std::unexpected(
                fmt("invalid args `{}` for command `{}`: {}", arg.key, spec.name, value.error()));
        out.set(arg.key, std::move(*value));
    }
    return out;
}

std::string unknown_command_text(std::string_view name) {
    return fmt("unknown command: {}", name);
}

// ---- Args ----

Args::~Args() {
    // Reaches only the strings held in this map, not the copies opt_string has handed out.
    // SecretText values do not match and are skipped.
    for (auto& [key, value] : values_)
        if (auto* s = std::get_if<std::string>(&value))
            text::wipe(*s);
}

// Setting a key a second time replaces the first value.
void Args::set(std::string_view key, Value value) {
    values_[std::string(key)] = std::move(value);
}

const Args::Value& Args::at(std::string_view key) const {
    auto it = values_.find(key);
    if (it == values_.end())
        undeclared(key, "argument");
    return it->second;
}

// The reference leads into this object: it ends with it, and setting the same key again changes or
// invalidates it. The same goes for json() and secret().
const std::string& Args::string(std::string_view key) const {
    if (auto* s = std::get_if<std::string>(&at(key)))
        return *s;
    undeclared(key, "string");
}

// Here as in the other opt_ accessors, an argument left out gives an empty result, while a value
// of another type still throws.
std::optional<std::string> Args::opt_string(std::string_view key) const {
    const auto& v = at(key);
    if (std::holds_alternative<std::monostate>(v))
        return std::nullopt;
    if (auto* s = std::get_if<std::string>(&v))
        return *s;
    undeclared(key, "string");
}

bool Args::boolean(std::string_view key) const {
    if (auto* b = std::get_if<bool>(&at(key)))
        return *b;
    undeclared(key, "boolean");
}

std::optional<bool> Args::opt_boolean(std::string_view key) const {
    const auto& v = at(key);
    if (std::holds_alternative<std::monostate>(v))
        return std::nullopt;
    if (auto* b = std::get_if<bool>(&v))
        return *b;
    undeclared(key, "boolean");
}

std::uint32_t Args::u32(std::string_view key) const {
    if (auto* n = std::get_if<std::uint32_t>(&at(key)))
        return *n;
    undeclared(key, "u32");
}

std::optional<std::uint32_t> Args::opt_u32(std::string_view key) const {
    const auto& v = at(key);
    if (std::holds_alternative<std::monostate>(v))
        return std::nullopt;
    if (auto* n = std::get_if<std::uint32_t>(&v))
        return *n;
    undeclared(key, "u32");
}

const nlohmann::ordered_json& Args::json(std::string_view key) const {
    if (auto* j = std::get_if<ordered_json>(&at(key)))
        return *j;
    undeclared(key, "JSON argument");
}

// For required secrets. An optional one that was left out holds the empty marker and would throw
// here; opt_secret is the accessor for those.
const SecretText& Args::secret(std::string_view key) const {
    if (auto* s = std::get_if<SecretText>(&at(key)))
        return *s;
    undeclared(key, "secret");
}

// Returns a pointer and not an optional, so the secret is not copied. It is null when the argument
// was left out and otherwise leads into this object.
const SecretText* Args::opt_secret(std::string_view key) const {
    const auto& v = at(key);
    if (std::holds_alternative<std::monostate>(v))
        return nullptr;
    if (auto* s = std::get_if<SecretText>(&v))
        return s;
    undeclared(key, "secret");
}

} // namespace kestrovan::app
