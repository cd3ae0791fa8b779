/*
 * Reads typed members out of a JSON object and reports a missing or mistyped one as text instead
 * of throwing. A caller gets a Reader from `of`, which settles once that the value is an object,
 * and then asks for members by key. KESTROVAN_READ chains such reads inside a function that itself
 * returns std::expected with a string error, leaving it at the first failure. The Reader only
 * points at the JSON value, which must outlive it.
 */
#pragma once
// Member-by-member reading of broker answers into records. Unknown members are
// ignored; error texts name the member so the user sees what was missing.
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace kestrovan::json_fields {

class Reader {
public:
    static std::expected<Reader, std::string> of(const nlohmann::json& value) {
        if (!value.is_object())
            return std::unexpected(std::string("expected a JSON object, got ") + value.type_name());
        return Reader(value);
    }

    // Present and a string; otherwise an error naming the member.
    std::expected<std::string, std::string> required_string(const char* key) const {
        const auto it = object_->find(key);
        if (it == object_->end())
            return std::unexpected(missing(key));
        if (!it->is_string())
            return std::unexpected(wrong_type(key, "a string", *it));
        return it->get<std::string>();
    }

    // Absent or null: nothing.
    std::expected<std::optional<std::string>, std::string> optional_string(const char* key) const {
        const auto it = object_->find(key);
        if (it == object_->end() || it->is_null())
            return std::optional<std::string>();
        if (!it->is_string())
            return std::unexpected(wrong_type(key, "a string", *it));
        return std::optional<std::string>(it->get<std::string>());
    }

    // Absent or null: empty text.
    std::expected<std::string, std::string> string_or_empty(const char* key) const {
        auto value = optional_string(key);
        if (!value)
            return std::unexpected(value.error());
        return value->value_or(std::string());
    }

    // Takes only what nlohmann::json stores as unsigned. The parser does so for plain non-negative
    // integers that fit 64 bits, so -1, 1.0 and 18446744073709551616 (kept as a double) are all
    // errors. A value built in memory from a signed int is refused too, even when positive.
    std::expected<std::optional<std::uint64_t>, std::string> optional_u64(const char* key) const {
        const auto it = object_->find(key);
        if (it == object_->end() || it->is_null())
            return std::optional<std::uint64_t>();
        if (!it->is_number_unsigned())
            return std::unexpected(wrong_type(key, "an unsigned integer", *it));
        return std::optional<std::uint64_t>(it->get<std::uint64_t>());
    }

    // Any JSON value; absent gives null.
    nlohmann::json value_or_null(const char* key) const {
        const auto it = object_->find(key);
        return it == object_->end() ? nlohmann::json() : *it;
    }

    // Unlike value_or_null this copies nothing and tells an absent member (nullptr) from one that
    // is null. The pointer is into the object read and lasts only as long as that member.
    const nlohmann::json* find(const char* key) const {
        const auto it = object_->find(key);
        return it == object_->end() ? nullptr : &*it;
    }

    static std::string missing(const char* key) {
        return std::string("missing field `") + key + "`";
    }
    // type_name() says "number" for every numeric kind, so -1 in an unsigned field reads "expected
    // an unsigned integer, got number".
    static std::string wrong_type(const char* key, const char* expected,
                                  const nlohmann::json& got) {
        return std::string("invalid type for field `") + key + "`: expected " + expected +
               ", got " + got.type_name();
    }

private:
    explicit Reader(const nlohmann::json& object) : object_(&object) {}
    // Not owned. Being a pointer rather than a reference, it keeps Reader assignable, which
    // KESTROVAN_READ needs of its `out`.
    const nlohmann::json* object_;
};

// Sets `out` from an expected value, or returns its error from the caller.
#define KESTROVAN_READ(out, expr)                                                                  \
    do {                                                                                           \
        auto kestrovan_read_value_ = (expr);                                                       \
        if (!kestrovan_read_value_)                                                                \
            return std::unexpected(std::move(kestrovan_read_value_.error()));                      \
        (out) = std::move(*kestrovan_read_value_);                                                 \
    } while (0)

// Optional text written as null when absent.
inline nlohmann::ordered_json or_null(const std::optional<std::string>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json();
}

} // namespace kestrovan::json_fields
