/*
 * Converts the broker's records between JSON and plain structs. Each from_json wraps the value in
 * a Reader, stops with a text at the first error it finds, and otherwise returns the filled
 * record. Each to_json builds an ordered object, so the order of the assignments is the order of
 * the keys in the output. The response records write out every field, while the patch request
 * writes only those that are set.
 */
#include "kestrovan/records.hpp"

#include "json_fields.hpp"

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace kestrovan::records {

using json_fields::or_null;
using json_fields::Reader;
using nlohmann::ordered_json;

// identity_id and audience are read as required, plane is not, so a session without the first two
// is refused as a whole.
std::expected<UserSession, std::string> UserSession::from_json(const nlohmann::json& j) {
    auto r = Reader::of(j);
    if (!r)
        return std::unexpected(r.error());
    UserSession s;
    KESTROVAN_READ(s.identity_id, r->required_string("identity_id"));
    KESTROVAN_READ(s.audience, r->required_string("audience"));
    KESTROVAN_READ(s.plane, r->string_or_empty("plane"));
    return s;
}

ordered_json UserSession::to_json() const {
    ordered_json j = ordered_json::object();
    j["identity_id"] = identity_id;
    j["audience"] = audience;
    j["plane"] = plane;
    return j;
}

std::expected<PendingItem, std::string> PendingItem::from_json(const nlohmann::json& j) {
    auto r = Reader::of(j);
    if (!r)
        return std::unexpected(r.error());
    PendingItem item;
    KESTROVAN_READ(item.request_id, r->required_string("request_id"));
    KESTROVAN_READ(item.payload_hash, r->string_or_empty("payload_hash"));
    KESTROVAN_READ(item.host_instance, r->string_or_empty("host_instance"));
    KESTROVAN_READ(item.profile_id, r->optional_string("profile_id"));
    // Taken as raw JSON of whatever shape and not checked here; code that uses the payload must
    // test its type itself.
    item.payload = r->value_or_null("payload");
    return item;
}

ordered_json PendingItem::to_json() const {
    ordered_json j = ordered_json::object();
    j["request_id"] = request_id;
    j["payload_hash"] = payload_hash;
    j["host_instance"] = host_instance;
    // The key is written even without a value, as null, so the object has the same keys each time.
    j["profile_id"] = or_null(profile_id);
    // The explicit conversion is needed because payload is the plain json type and j the ordered
    // one. Keys inside the payload keep the order that the plain type gave them, not that of the
    // received text.
    j["payload"] = ordered_json(payload);
    return j;
}

std::expected<PendingList, std::string> PendingList::from_json(const nlohmann::json& j) {
    auto r = Reader::of(j);
    if (!r)
        return std::unexpected(r.error());
    PendingList list;
    // A missing "items" and a null one both mean an empty list; only another type is an error.
    if (const auto* items = r->find("items"); items && !items->is_null()) {
        if (!items->is_array())
            return std::unexpected(Reader::wrong_type("items", "an array", *items));
        for (std::size_t i = 0; i < items->size(); ++i) {
            auto item = PendingItem::from_json((*items)[i]);
            // One bad entry fails the whole list, and the index tells which: a fault in the third
            // entry starts with "items[2]: ".
            if (!item)
                return std::unexpected("items[" + std::to_string(i) + "]: " + item.error());
            list.items.push_back(std::move(*item));
        }
    }
    KESTROVAN_READ(list.server_time, r->optional_string("server_time"));
    return list;
}

ordered_json PendingList::to_json() const {
    ordered_json j = ordered_json::object();
    // Set up before the loop, so an empty list is written as [] and the key is not lost.
    j["items"] = ordered_json::array();
    for (const auto& item : items)
        j["items"].push_back(item.to_json());
    j["server_time"] = or_null(server_time);
    return j;
}

// Only request_id is required, since it ties the answer to its request; status and decision may be
// empty strings, which callers have to expect.
std::expected<VerdictAck, std::string> VerdictAck::from_json(const nlohmann::json& j) {
    auto r = Reader::of(j);
    if (!r)
        return std::unexpected(r.error());
    VerdictAck ack;
    KESTROVAN_READ(ack.request_id, r->required_string("request_id"));
    KESTROVAN_READ(ack.status, r->string_or_empty("status"));
    KESTROVAN_READ(ack.decision, r->string_or_empty("decision"));
    return ack;
}

ordered_json VerdictAck::to_json() const {
    ordered_json j = ordered_json::object();
    j["request_id"] = request_id;
    j["status"] = status;
    j["decision"] = decision;
    return j;
}

std::expected<MeResponse, std::string> MeResponse::from_json(const nlohmann::json& j) {
    auto r = Reader::of(j);
    if (!r)
        return std::unexpected(r.error());
    MeResponse me;
    KESTROVAN_READ(me.identity_id, r->required_string("identity_id"));
    KESTROVAN_READ(me.display_name, r->optional_string("display_name"));
    KESTROVAN_READ(me.primary_email, r->string_or_empty("primary_email"));
    KESTROVAN_READ(me.avatar_rel, r->string_or_empty("avatar_rel"));
    KESTROVAN_READ(me.locale, r->string_or_empty("locale"));
    KESTROVAN_READ(me.timezone, r->string_or_empty("timezone"));
    KESTROVAN_READ(me.profile_id, r->optional_string("profile_id"));
    KESTROVAN_READ(me.approval_method, r->string_or_empty("approval_method"));
    // Like the payload of a pending item, kept as raw JSON without a look at its shape.
    me.auth = r->value_or_null("auth");
    return me;
}

ordered_json MeResponse::to_json() const {
    ordered_json j = ordered_json::object();
    j["identity_id"] = identity_id;
    j["display_name"] = or_null(display_name);
    j["primary_email"] = primary_email;
    j["avatar_rel"] = avatar_rel;
    j["locale"] = locale;
    j["timezone"] = timezone;
    j["profile_id"] = or_null(profile_id);
    j["approval_method"] = approval_method;
    j["auth"] = ordered_json(auth);
    return j;
}

// An unset field is left out and not sent as null, so the request names only what is to change. A
// field set to an empty string is still sent, and with no field set the result is {}.
ordered_json PatchMeRequest::to_json() const {
    ordered_json j = ordered_json::object();
    // Captures j by reference, so the order of the calls below is the order of the keys.
    const auto put = [&](const char* key, const std::optional<std::string>& value) {
        if (value)
            j[key] = *value;
    };
    put("display_name", display_name);
    put("primary_email", primary_email);
    put("locale", locale);
    put("timezone", timezone);
    put("bio", bio);
    put("avatar_b64", avatar_b64);
    return j;
}

} // namespace kestrovan::records
