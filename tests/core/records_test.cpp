/*
 * Decodes broker JSON into record types and compares either the re-encoded text or the exact error
 * message. Two helper templates carry the decoding tests: one expects success and returns the
 * dump, the other expects failure and returns the message. Comparison is on dumped text, so member
 * order and the choice between null and an empty string are part of what is pinned. The patch
 * request is only encoded, to show which members are left out.
 */
#include "kestrovan/records.hpp"

#include <gtest/gtest.h>

using namespace kestrovan::records;
using nlohmann::json;

namespace {

// EXPECT_TRUE does not stop the test, so a failed decode returns an empty string, which then also
// fails the caller's comparison. The streamed error() is evaluated only when the expectation
// fails.
template <class T> std::string roundtrip(const char* broker_json) {
    auto record = T::from_json(json::parse(broker_json));
    EXPECT_TRUE(record) << record.error();
    return record ? record->to_json().dump() : std::string();
}

// An unexpected success returns an empty string instead of calling error() on a record that holds
// a value.
template <class T> std::string decode_error(const char* broker_json) {
    auto record = T::from_json(json::parse(broker_json));
    EXPECT_FALSE(record);
    return record ? std::string() : record.error();
}

TEST(Records, AbsentMembersTakeTheirDefaultsAndKeysKeepTheirOrder) {
    EXPECT_EQ(roundtrip<PendingList>("{}"), R"({"items":[],"server_time":null})");
    // The unknown member "extra" is accepted and does not come back out. Within the item, the
    // absent profile_id and payload become null, while the absent hash and host become empty
    // strings.
    EXPECT_EQ(
        roundtrip<PendingList>(R"({"items":[{"request_id":"r-1"}],"extra":1})"),
        R"({"items":[{"request_id":"r-1","payload_hash":"","host_instance":"","profile_id":null,"payload":null}],"server_time":null})");
    // Payload is free JSON: members sorted by name, nested values untouched.
    EXPECT_EQ(
        roundtrip<PendingList>(
            R"({"server_time":"2024-01-01T00:00:00Z","items":[{"payload":{"tool":"t","nonce":"n","params_preview":{"b":1,"a":[2]}},"profile_id":"p","host_instance":"h","payload_hash":"ph","request_id":"r"}]})"),
        R"({"items":[{"request_id":"r","payload_hash":"ph","host_instance":"h","profile_id":"p","payload":{"nonce":"n","params_preview":{"a":[2],"b":1},"tool":"t"}}],"server_time":"2024-01-01T00:00:00Z"})");
    EXPECT_EQ(roundtrip<VerdictAck>(R"({"decision":"deny","request_id":"r-9"})"),
              R"({"request_id":"r-9","status":"","decision":"deny"})");
    EXPECT_EQ(roundtrip<UserSession>(R"({"plane":"user","audience":"a","identity_id":"id"})"),
              R"({"identity_id":"id","audience":"a","plane":"user"})");
    // An absent plane decodes to an empty string, unlike identity_id and audience, whose absence
    // is an error.
    EXPECT_EQ(roundtrip<UserSession>(R"({"audience":"a","identity_id":"id"})"),
              R"({"identity_id":"id","audience":"a","plane":""})");
    EXPECT_EQ(
        roundtrip<MeResponse>(R"({"identity_id":"u1","avatar_rel":"a.png"})"),
        R"({"identity_id":"u1","display_name":null,"primary_email":"","avatar_rel":"a.png","locale":"","timezone":"","profile_id":null,"approval_method":"","auth":null})");
    EXPECT_EQ(
        roundtrip<MeResponse>(
            R"({"auth":{"totp_enrolled":true,"has_password":true},"approval_method":"biometric","profile_id":"p","timezone":"UTC","locale":"fr","primary_email":"a@b","display_name":"Ada","identity_id":"u1"})"),
        R"({"identity_id":"u1","display_name":"Ada","primary_email":"a@b","avatar_rel":"","locale":"fr","timezone":"UTC","profile_id":"p","approval_method":"biometric","auth":{"has_password":true,"totp_enrolled":true}})");
}

TEST(Records, RequiredMembersAndTypesAreChecked) {
    // Errors inside a list carry the zero-based index: the first item is valid, so the second is
    // reported as items[1].
    EXPECT_EQ(decode_error<PendingList>(R"({"items":[{"request_id":"a"},{"payload":{}}]})"),
              "items[1]: missing field `request_id`");
    EXPECT_EQ(decode_error<PendingList>(R"({"items":{}})"),
              "invalid type for field `items`: expected an array, got object");
    EXPECT_EQ(decode_error<VerdictAck>("{}"), "missing field `request_id`");
    EXPECT_EQ(decode_error<UserSession>(R"({"identity_id":"i"})"), "missing field `audience`");
    EXPECT_EQ(decode_error<MeResponse>(R"({"display_name":"Ada"})"), "missing field `identity_id`");
    EXPECT_EQ(decode_error<MeResponse>(R"({"identity_id":"u","locale":5})"),
              "invalid type for field `locale`: expected a string, got number");
    // An explicit null in a required member is a type error, not a missing field.
    EXPECT_EQ(decode_error<UserSession>(R"({"identity_id":null,"audience":"a"})"),
              "invalid type for field `identity_id`: expected a string, got null");
    EXPECT_EQ(decode_error<UserSession>("\"text\""), "expected a JSON object, got string");
}

TEST(Records, PatchMeLeavesOutAbsentMembers) {
    EXPECT_EQ(PatchMeRequest{}.to_json().dump(), "{}");
    PatchMeRequest only_name;
    only_name.display_name = "Ada";
    EXPECT_EQ(only_name.to_json().dump(), R"({"display_name":"Ada"})");
    // Positional initialisation ties this line to the declaration order of the members. One letter
    // per member makes a swap show up in the dump.
    const PatchMeRequest all{"n", "e", "l", "t", "b", "x"};
    EXPECT_EQ(
        all.to_json().dump(),
        R"({"display_name":"n","primary_email":"e","locale":"l","timezone":"t","bio":"b","avatar_b64":"x"})");
    // A member set to an empty string is still present, so it is sent; only an unset one is left
    // out.
    PatchMeRequest empty_kept;
    empty_kept.locale = "";
    EXPECT_EQ(empty_kept.to_json().dump(), R"({"locale":""})");
}

} // namespace
