#pragma once
// The records the pages receive that the application layer writes itself:
// command results and event payloads. Each record's member table names its
// JSON keys in order with their TypeScript types; `to_json` writes from that
// table, so the keys are stated once. `ui/src/records.ts` declares the same
// records for the page, and a test holds the two together (record_table.hpp).
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovan::app {

// One member of a record as the page sees it.
struct MemberSpec {
    std::string_view key;
    std::string_view type; // its TypeScript type
    bool optional = false; // left out of the JSON when absent
};

// The record's JSON: the members' keys with the given values, in table order.
template <std::size_t N, class... Values>
nlohmann::ordered_json record_json(const MemberSpec (&members)[N], const Values&... values) {
    static_assert(sizeof...(Values) == N, "one value per member");
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    std::size_t i = 0;
    ((j[std::string(members[i++].key)] = values), ...);
    return j;
}

// oauth_start_cmd: where the browser was sent, and the origin as read.
struct OauthStart {
    std::string authorize_url;
    std::string redirect_uri;
    std::string origin;

    static constexpr MemberSpec members[] = {
        {"authorizeUrl", "string"}, {"redirectUri", "string"}, {"origin", "string"}};
    nlohmann::ordered_json to_json() const {
        return record_json(members, authorize_url, redirect_uri, origin);
    }
};

// load_session: what the keychain holds of the active account.
struct SessionBundle {
    nlohmann::ordered_json device; // the enrollment record, or null
    bool has_device_key = false;
    bool has_device_token = false;
    bool has_user_token = false;
    nlohmann::ordered_json origin; // text, or null

    static constexpr MemberSpec members[] = {{"device", "Enrollment | null"},
                                             {"has_device_key", "boolean"},
                                             {"has_device_token", "boolean"},
                                             {"has_user_token", "boolean"},
                                             {"origin", "string | null"}};
    nlohmann::ordered_json to_json() const {
        return record_json(members, device, has_device_key, has_device_token, has_user_token,
                           origin);
    }
};

// autostart_get and autostart_set.
struct AutostartState {
    bool enabled = false;

    static constexpr MemberSpec members[] = {{"enabled", "boolean"}};
    nlohmann::ordered_json to_json() const { return record_json(members, enabled); }
};

// approval_settings_get and approval_settings_set.
struct ApprovalSettingsRecord {
    std::string approval_method;
    std::string system_authentication;
    bool stored = false; // the settings file held them (false: the defaults)
    std::string problem; // why the file was not used; empty when it was

    static constexpr MemberSpec members[] = {
        {"approvalMethod", R"("simple" | "confirm" | "biometric")"},
        {"systemAuthentication", R"("never" | "not_read_only" | "every_approval")"},
        {"stored", "boolean"},
        {"problem", "string"},
    };
    nlohmann::ordered_json to_json() const {
        return record_json(members, approval_method, system_authentication, stored, problem);
    }
};

// synthetic_input_get.
struct SyntheticInput {
    bool ignored = false;

    static constexpr MemberSpec members[] = {{"ignored", "boolean"}};
    nlohmann::ordered_json to_json() const { return record_json(members, ignored); }
};

// The approval toast's payload: the request shown and what deciding it needs.
struct ToastPayload {
    nlohmann::ordered_json item; // a pending item
    std::uint64_t extra_count = 0;
    std::string origin;
    std::string device_id;
    std::string profile_id;
    std::string host_instance;
    std::string approval_method;
    std::uint32_t quiet_minutes = 0;
    // Milliseconds the broker's clock is ahead of this computer's: the toast
    // page judges expiry on the broker's clock. A payload the page shows by
    // command may leave it out (then 0).
    std::int64_t server_offset_ms = 0;

    static constexpr MemberSpec members[] = {
        {"item", "PendingItem"},
        {"extraCount", "number"},
        {"origin", "string"},
        {"deviceId", "string"},
        {"profileId", "string"},
        {"hostInstance", "string"},
        {"approvalMethod", "string"},
        {"quietMinutes", "number"},
        {"serverOffsetMs", "number", true},
    };
    nlohmann::ordered_json to_json() const {
        return record_json(members, item, extra_count, origin, device_id, profile_id, host_instance,
                           approval_method, quiet_minutes, server_offset_ms);
    }
};

// The toast decided a request.
struct ToastDone {
    std::string decision;
    std::string request_id;

    static constexpr MemberSpec members[] = {{"decision", "string"}, {"requestId", "string"}};
    nlohmann::ordered_json to_json() const { return record_json(members, decision, request_id); }
};

// The toast asks the main window to show a request.
struct ToastOpenInbox {
    std::string request_id;

    static constexpr MemberSpec members[] = {{"requestId", "string"}};
    nlohmann::ordered_json to_json() const { return record_json(members, request_id); }
};

// A verdict chosen in the tray menu or a notification, for the page to send.
struct TrayVerdict {
    std::string request_id;
    std::string payload_hash;
    std::string host_instance;
    std::string profile_id;
    std::string nonce;
    std::string decision;
    bool remember = false;
    std::uint32_t quiet_minutes = 0;
    std::string plugin;
    std::string tool;

    static constexpr MemberSpec members[] = {
        {"requestId", "string"}, {"payloadHash", "string"},  {"hostInstance", "string"},
        {"profileId", "string"}, {"nonce", "string"},        {"decision", "string"},
        {"remember", "boolean"}, {"quietMinutes", "number"}, {"plugin", "string"},
        {"tool", "string"},
    };
    nlohmann::ordered_json to_json() const {
        return record_json(members, request_id, payload_hash, host_instance, profile_id, nonce,
                           decision, remember, quiet_minutes, plugin, tool);
    }
};

// The pending watcher's news for the main window.
struct PendingChanged {
    nlohmann::ordered_json items;  // the pending items
    nlohmann::ordered_json status; // the watcher's state
    std::int64_t server_offset_ms = 0;
    std::vector<std::string> settled;

    static constexpr MemberSpec members[] = {{"items", "PendingItem[]"},
                                             {"status", "WatchStatus"},
                                             {"serverOffsetMs", "number"},
                                             {"settled", "string[]"}};
    nlohmann::ordered_json to_json() const {
        return record_json(members, items, status, server_offset_ms, settled);
    }
};

} // namespace kestrovan::app
