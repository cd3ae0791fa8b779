// The enrollment record that the pages receive and that the stored device
// metadata is read back into.
#include "enrollment.hpp"
#include "fmt.hpp"
#include "kestrovan/json_text.hpp"

namespace kestrovan::app {

namespace {

struct Member {
    std::string_view key;
    std::string EnrollUiResult::*field;
};
// Record order.
constexpr Member kMembers[] = {
    {"device_id", &EnrollUiResult::device_id},
    {"device_token", &EnrollUiResult::device_token},
    {"token_expires_at", &EnrollUiResult::token_expires_at},
    {"profile_id", &EnrollUiResult::profile_id},
    {"identity_id", &EnrollUiResult::identity_id},
    {"enrollment_assurance", &EnrollUiResult::enrollment_assurance},
    {"host_instance", &EnrollUiResult::host_instance},
};

} // namespace

nlohmann::ordered_json EnrollUiResult::to_json() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    for (const auto& m : kMembers) {
        if (m.key == "device_token" && device_token.empty())
            continue;
        j[m.key] = this->*m.field;
    }
    return j;
}

std::expected<EnrollUiResult, std::string> EnrollUiResult::from_json_text(std::string_view text) {
    auto parsed = json_text::parse(text);
    if (!parsed)
        return std::unexpected(std::move(parsed.error()));
    const nlohmann::json& j = *parsed;
    if (!j.is_object())
        return std::unexpected(std::string("expected a JSON object"));
    EnrollUiResult out;
    for (const auto& m : kMembers) {
        auto it = j.find(m.key);
        if (it == j.end()) {
            if (m.key == "device_token")
                continue;
            return std::unexpected(fmt("missing field `{}`", m.key));
        }
        if (!it->is_string())
            return std::unexpected(fmt("invalid type for `{}`: expected a string", m.key));
        out.*m.field = it->get<std::string>();
    }
    return out;
}

std::string device_meta_json(const EnrollUiResult& r) {
    // Members sorted by name; never the device token.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["device_id"] = r.device_id;
    j["enrollment_assurance"] = r.enrollment_assurance;
    j["host_instance"] = r.host_instance;
    j["identity_id"] = r.identity_id;
    j["profile_id"] = r.profile_id;
    j["token_expires_at"] = r.token_expires_at;
    return j.dump();
}

} // namespace kestrovan::app
