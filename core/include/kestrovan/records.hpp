#pragma once
// Records of the broker's answers that cross the command surface. Each decodes
// from the broker's JSON (required members fail with a text naming them,
// unknown members are ignored) and encodes with its keys in a fixed order,
// optional members as null. Free JSON values (`payload`, `auth`) keep their
// members sorted by name.
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace kestrovan::records {

// GET /v1/user/session.
struct UserSession {
    std::string identity_id; // required
    std::string audience;    // required
    std::string plane;

    static std::expected<UserSession, std::string> from_json(const nlohmann::json& j);
    nlohmann::ordered_json to_json() const;
    bool operator==(const UserSession&) const = default;
};

// One approval request waiting for a verdict.
struct PendingItem {
    std::string request_id; // required
    std::string payload_hash;
    std::string host_instance;
    std::optional<std::string> profile_id;
    nlohmann::json payload; // null when absent

    static std::expected<PendingItem, std::string> from_json(const nlohmann::json& j);
    nlohmann::ordered_json to_json() const;
    bool operator==(const PendingItem&) const = default;
};

// GET /v1/app/pending.
struct PendingList {
    std::vector<PendingItem> items;
    std::optional<std::string> server_time;

    static std::expected<PendingList, std::string> from_json(const nlohmann::json& j);
    nlohmann::ordered_json to_json() const;
    bool operator==(const PendingList&) const = default;
};

// POST /v1/app/verdicts.
struct VerdictAck {
    std::string request_id; // required
    std::string status;
    std::string decision;

    static std::expected<VerdictAck, std::string> from_json(const nlohmann::json& j);
    nlohmann::ordered_json to_json() const;
    bool operator==(const VerdictAck&) const = default;
};

// GET and PATCH /v1/user/me.
struct MeResponse {
    std::string identity_id; // required
    std::optional<std::string> display_name;
    std::string primary_email;
    std::string avatar_rel;
    std::string locale;
    std::string timezone;
    std::optional<std::string> profile_id;
    std::string approval_method;
    nlohmann::json auth; // passed through; null when absent

    static std::expected<MeResponse, std::string> from_json(const nlohmann::json& j);
    nlohmann::ordered_json to_json() const;
    bool operator==(const MeResponse&) const = default;
};

// Body of PATCH /v1/user/me: absent members are left out (all absent: {}).
struct PatchMeRequest {
    std::optional<std::string> display_name;
    std::optional<std::string> primary_email;
    std::optional<std::string> locale;
    std::optional<std::string> timezone;
    std::optional<std::string> bio;
    std::optional<std::string> avatar_b64;

    nlohmann::ordered_json to_json() const;
    bool operator==(const PatchMeRequest&) const = default;
};

} // namespace kestrovan::records
