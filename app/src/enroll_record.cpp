// The enrollment record's codec for the pages and the stored metadata.
#include "enroll_record.hpp"

#include "fmt.hpp"
#include "kestrovan/json_text.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace kestrovan::app {

namespace {

// Ties a JSON key to the field it fills. Both record writers and the reader loop over kMembers, so
// a row added there is written by both and required on reading. device_meta_json names its keys
// itself and has to be changed separately.
struct Member {
    std::string_view key;
    std::string EnrollRecord::*field;
};
// Record order.
constexpr Member kMembers[] = {
    {"device_id", &EnrollRecord::device_id},
    {"device_token", &EnrollRecord::device_token},
    {"token_expires_at", &EnrollRecord::token_expires_at},
    {"profile_id", &EnrollRecord::profile_id},
    {"identity_id", &EnrollRecord::identity_id},
    {"enrollment_assurance", &EnrollRecord::enrollment_assurance},
    {"host_instance", &EnrollRecord::host_instance},
};

} // namespace

nlohmann::ordered_json enroll_record_json(const EnrollRecord& record) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    for (const auto& m : kMembers) {
        // The reader takes an absent token as empty, so leaving the key out still reads back to
        // the same record.
        if (m.key == "device_token" && record.device_token.empty())
            continue;
        j[m.key] = record.*m.field;
    }
    return j;
}

nlohmann::ordered_json page_enrollment_json(const EnrollRecord& record) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    for (const auto& m : kMembers) {
        if (m.key != "device_token")
            j[m.key] = record.*m.field;
    }
    return j;
}

std::expected<EnrollRecord, std::string> enroll_record_from_json_text(std::string_view text) {
    auto parsed = json_text::parse(text);
    if (!parsed)
        return std::unexpected(std::move(parsed.error()));
    const nlohmann::json& j = *parsed;
    if (!j.is_object())
        return std::unexpected(std::string("expected a JSON object"));
    EnrollRecord out;
    // Faults are reported in table order, first one only. Keys outside the table are ignored.
    for (const auto& m : kMembers) {
        auto it = j.find(m.key);
        if (it == j.end()) {
            if (m.key == "device_token")
                continue;
            return std::unexpected(fmt("missing field `{}`", m.key));
        }
        // A token that is present is checked too: `"device_token": null` is refused, only its
        // absence is accepted.
        if (!it->is_string())
            return std::unexpected(fmt("invalid type for `{}`: expected a string", m.key));
        out.*m.field = it->get<std::string>();
    }
    return out;
}

std::string device_meta_json(const EnrollRecord& r) {
    // Members sorted by name; never the device token.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    // ordered_json keeps insertion order, so the sorting is just the order of these assignments; a
    // new member goes in at its alphabetical place.
    j["device_id"] = r.device_id;
    j["enrollment_assurance"] = r.enrollment_assurance;
    j["host_instance"] = r.host_instance;
    j["identity_id"] = r.identity_id;
    j["profile_id"] = r.profile_id;
    j["token_expires_at"] = r.token_expires_at;
    return j.dump();
}

} // namespace kestrovan::app
