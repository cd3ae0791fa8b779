// The command table and argument decoding.
#include "fakes.hpp"
#include "kestrovan/app/commands.hpp"

#include <gtest/gtest.h>
#include <set>

namespace kestrovan::app {
namespace {

using nlohmann::json;

TEST(CommandTable, HoldsEveryCommandOnceAndOnlyTheFinishRunsAsync) {
    const std::set<std::string_view> expected = {"load_session",
                                                 "clear_session",
                                                 "identity_snapshot_cmd",
                                                 "identity_activate_cmd",
                                                 "identity_delete_cmd",
                                                 "oauth_start_cmd",
                                                 "oauth_finish_cmd",
                                                 "oauth_cancel_cmd",
                                                 "enroll_device_cmd",
                                                 "user_session",
                                                 "list_pending",
                                                 "submit_verdict_cmd",
                                                 "local_biometric_confirm",
                                                 "user_me",
                                                 "user_patch_me",
                                                 "user_change_password",
                                                 "user_enroll_totp",
                                                 "user_reset_totp",
                                                 "user_clear_passkey",
                                                 "user_devices",
                                                 "user_revoke_device",
                                                 "user_device_smoke_test",
                                                 "user_posture",
                                                 "user_activity",
                                                 "user_plugins",
                                                 "user_put_plugin_credentials",
                                                 "user_policies",
                                                 "user_revoke_policy",
                                                 "connect_recipe_cmd",
                                                 "connect_apply_cmd",
                                                 "tray_set_origin",
                                                 "tray_set_pending_items",
                                                 "tray_set_pending_count",
                                                 "tray_set_quiet_after_approve",
                                                 "notifications_set_enabled",
                                                 "autostart_get",
                                                 "autostart_set",
                                                 "synthetic_input_get",
                                                 "approval_toast_show",
                                                 "approval_toast_get",
                                                 "approval_toast_hide",
                                                 "approval_toast_done",
                                                 "approval_toast_open_inbox"};
    std::multiset<std::string_view> names;
    for (const auto& spec : command_table()) {
        names.insert(spec.name);
        EXPECT_EQ(spec.runs == Runs::Async, spec.name == "oauth_finish_cmd") << spec.name;
        EXPECT_NE(spec.handler, nullptr) << spec.name;
    }
    EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()), expected);
    EXPECT_EQ(names.size(), expected.size()) << "a name occurs twice";
}

struct DecodeCase {
    std::string_view command;
    json args;
    std::string error; // empty: decoding succeeds
};

const json kToast = {{"item", {{"request_id", "r1"}}},
                     {"extraCount", 2},
                     {"origin", "https://b"},
                     {"deviceId", "d"},
                     {"profileId", "p"},
                     {"hostInstance", "h"},
                     {"approvalMethod", "simple"},
                     {"quietMinutes", 15}};

json verdict(json extra) {
    json a = {{"origin", "o"},      {"deviceId", "d"},       {"requestId", "r"},
              {"payloadHash", "h"}, {"profileId", "p"},      {"hostInstance", "i"},
              {"nonce", "n"},       {"decision", "approved"}};
    a.update(extra);
    return a;
}

json with_member(json j, const char* key, json value) {
    j[key] = std::move(value);
    return j;
}

json without(json j, const char* key) {
    j.erase(key);
    return j;
}

TEST(DecodeArgs, FollowsTheTypeRules) {
    const std::vector<DecodeCase> cases = {
        {"list_pending", json::object(), "command list_pending missing required key origin"},
        {"list_pending", {{"origin", nullptr}}, "command list_pending missing required key origin"},
        {"list_pending",
         {{"origin", 5}},
         "invalid args `origin` for command `list_pending`: invalid type: integer `5`, expected a "
         "string"},
        {"list_pending", {{"origin", "x"}, {"unknown", true}}, ""},
        {"user_me", json::object(), ""},
        {"user_me", {{"origin", nullptr}, {"userToken", nullptr}}, ""},
        {"user_me",
         {{"userToken", false}},
         "invalid args `userToken` for command `user_me`: invalid type: boolean `false`, expected "
         "a string"},
        // Arguments are decoded in table order: the first bad one is reported.
        {"enroll_device_cmd",
         {{"origin", 1}, {"stepUp", true}},
         "invalid args `origin` for command `enroll_device_cmd`: invalid type: integer `1`, "
         "expected a string"},
        {"enroll_device_cmd",
         {{"origin", "o"}, {"userToken", "t"}, {"label", ""}, {"stepUp", true}},
         "invalid args `stepUp` for command `enroll_device_cmd`: invalid type: boolean `true`, "
         "expected a string"},
        {"enroll_device_cmd",
         {{"origin", "o"}, {"userToken", "t"}, {"label", ""}, {"stepUp", "anything"}},
         ""},
        {"submit_verdict_cmd", verdict({{"quietMinutes", -1}}),
         "invalid args `quietMinutes` for command `submit_verdict_cmd`: invalid value: integer "
         "`-1`, expected u32"},
        {"submit_verdict_cmd", verdict({{"quietMinutes", 4294967296ULL}}),
         "invalid args `quietMinutes` for command `submit_verdict_cmd`: invalid value: integer "
         "`4294967296`, expected u32"},
        {"submit_verdict_cmd", verdict({{"quietMinutes", 1.5}}),
         "invalid args `quietMinutes` for command `submit_verdict_cmd`: invalid type: floating "
         "point `1.5`, expected u32"},
        {"submit_verdict_cmd", verdict({{"quietMinutes", 4294967295ULL}}), ""},
        {"submit_verdict_cmd", verdict({{"quietMinutes", nullptr}, {"remember", nullptr}}), ""},
        {"submit_verdict_cmd", verdict({{"remember", "yes"}}),
         "invalid args `remember` for command `submit_verdict_cmd`: invalid type: string, "
         "expected a boolean"},
        {"tray_set_pending_count", {{"count", 0}}, ""},
        {"tray_set_pending_count", json::object(),
         "command tray_set_pending_count missing required key count"},
        {"tray_set_pending_items",
         {{"items", json::object()}},
         "invalid args `items` for command `tray_set_pending_items`: invalid type: map, expected "
         "a sequence"},
        {"user_put_plugin_credentials",
         {{"pluginId", "p"}, {"credentialsJson", "{}"}, {"merge", 1}},
         "invalid args `merge` for command `user_put_plugin_credentials`: invalid type: integer "
         "`1`, expected a boolean"},
        {"approval_toast_show", {{"payload", kToast}}, ""},
        {"approval_toast_show",
         {{"payload", without(kToast, "quietMinutes")}},
         "invalid args `payload` for command `approval_toast_show`: missing field `quietMinutes`"},
        {"approval_toast_show",
         {{"payload", with_member(kToast, "extraCount", -2)}},
         "invalid args `payload` for command `approval_toast_show`: field `extraCount`: invalid "
         "value: integer `-2`, expected u32"},
    };
    for (const auto& c : cases) {
        const CommandSpec* spec = find_command(c.command);
        ASSERT_NE(spec, nullptr) << c.command;
        auto decoded = decode_args(*spec, c.args);
        if (c.error.empty())
            EXPECT_TRUE(decoded.has_value())
                << c.command << " " << c.args.dump() << ": " << (decoded ? "" : decoded.error());
        else
            EXPECT_EQ(decoded ? std::string("decoded") : decoded.error(), c.error) << c.args.dump();
    }
}

// Array and payload arguments are capped to the shapes they carry (pending
// items, a toast's request), so no argument is too large or too deep for the
// code that copies and walks it.
TEST(DecodeArgs, CapsArrayAndPayloadArguments) {
    const auto nested = [](int levels) {
        json v = json::object();
        for (int i = 1; i < levels; ++i)
            v = json::array({v});
        return v;
    };
    const auto items_error = [](std::string_view what) {
        return "invalid args `items` for command `tray_set_pending_items`: " + std::string(what);
    };
    const auto payload_error = [](std::string_view what) {
        return "invalid args `payload` for command `approval_toast_show`: " + std::string(what);
    };
    const std::vector<DecodeCase> cases = {
        {"tray_set_pending_items", {{"items", json(std::vector<json>(1000, json::object()))}}, ""},
        {"tray_set_pending_items",
         {{"items", json(std::vector<json>(1001, json::object()))}},
         items_error("more than 1000 elements")},
        // The argument itself is the first of 32 levels.
        {"tray_set_pending_items", {{"items", json::array({nested(31)})}}, ""},
        {"tray_set_pending_items",
         {{"items", json::array({nested(32)})}},
         items_error("nested deeper than 32 levels")},
        {"approval_toast_show", {{"payload", with_member(kToast, "item", nested(31))}}, ""},
        {"approval_toast_show",
         {{"payload", with_member(kToast, "item", nested(32))}},
         payload_error("nested deeper than 32 levels")},
    };
    for (const auto& c : cases) {
        auto decoded = decode_args(*find_command(c.command), c.args);
        if (c.error.empty())
            EXPECT_TRUE(decoded.has_value()) << c.command << ": " << decoded.error();
        else
            EXPECT_EQ(decoded ? std::string("decoded") : decoded.error(), c.error) << c.command;
    }
}

TEST(DecodeArgs, KeepsValuesAndAbsence) {
    auto spec = find_command("submit_verdict_cmd");
    auto args = decode_args(*spec, verdict({{"quietMinutes", 30}, {"tool", "  "}}));
    ASSERT_TRUE(args);
    EXPECT_EQ(args->string("decision"), "approved");
    EXPECT_EQ(args->opt_u32("quietMinutes"), 30u);
    EXPECT_EQ(args->opt_boolean("remember"), std::nullopt);
    EXPECT_EQ(args->opt_string("plugin"), std::nullopt);
    EXPECT_EQ(args->opt_string("tool"), "  "); // trimming is the handler's business

    // The toast payload comes back in the record's member order.
    auto toast = decode_args(*find_command("approval_toast_show"), {{"payload", kToast}});
    ASSERT_TRUE(toast);
    EXPECT_EQ(toast->json("payload").dump(),
              R"({"item":{"request_id":"r1"},"extraCount":2,"origin":"https://b","deviceId":"d",)"
              R"("profileId":"p","hostInstance":"h","approvalMethod":"simple","quietMinutes":15})");
}

TEST(Dispatch, RefusesUnknownCommandsByName) {
    testing::AppFixture f;
    EXPECT_FALSE(f.app->is_command("rm_rf"));
    EXPECT_TRUE(f.app->is_command("load_session"));
    auto r = f.call("rm_rf");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "unknown command: rm_rf");
}

TEST(Dispatch, AThrowingReplyNeitherEscapesNorIsCalledTwice) {
    testing::AppFixture f;
    for (std::string_view name : {"load_session", "rm_rf"}) {
        int replies = 0;
        EXPECT_NO_THROW(f.app->dispatch(name, json::object(), "main", [&](CommandResult) {
            ++replies;
            throw std::runtime_error("the page went away");
        })) << name;
        EXPECT_EQ(replies, 1) << name;
    }
}

TEST(Dispatch, DecodesBeforeRunningAndHandsTheHandlersErrorUnchanged) {
    testing::AppFixture f;
    auto bad = f.call("identity_snapshot_cmd", {{"identityId", 7}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(f.keychain.calls("active-session-v1", MemoryKeychain::Op::Get), 0u);

    auto r = f.call("identity_snapshot_cmd", {{"identityId", "a/b"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "invalid identity id for keychain slot");
}

} // namespace
} // namespace kestrovan::app
