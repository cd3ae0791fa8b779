// The command table and argument decoding.
#include "fakes.hpp"
#include "kestrovan/app/commands.hpp"
#include "kestrovan/app/memory_keychain.hpp"
#include "kestrovan/app/secure_store.hpp"
#include "kestrovan/base64url.hpp"
#include "state.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <set>
#include <thread>

namespace kestrovan::app {
namespace {

using nlohmann::json;

// Whatever may wait for the broker, the keychain, polkit or a file runs on a
// worker; only the quick tray, toast, watcher and notification switches run on
// the main thread.
TEST(CommandTable, NamesAreUniqueWithAHandlerAndOnlyQuickSwitchesOnTheMainThread) {
    // A command whose name starts with one of these must run on the main thread, and a command
    // with another name must not; the comparison below fails in both directions.
    constexpr std::string_view quick[] = {"tray_", "pending_watch_", "notifications_",
                                          "approval_toast_", "synthetic_input_"};
    std::set<std::string_view> names;
    for (const auto& spec : command_table()) {
        EXPECT_TRUE(names.insert(spec.name).second) << spec.name << " occurs twice";
        // Compares addresses, so the lookup has to return this very row and not an equal one found
        // elsewhere.
        EXPECT_EQ(find_command(spec.name), &spec) << spec.name;
        EXPECT_NE(spec.handler, nullptr) << spec.name;
        const bool is_quick = std::ranges::any_of(
            quick, [&](std::string_view p) { return spec.name.starts_with(p); });
        EXPECT_EQ(spec.runs == Runs::Main, is_quick) << spec.name;
    }
}

// One call to decode and the exact error text expected from it, shared by the two table-driven
// tests below.
struct DecodeCase {
    std::string_view command;
    json args;
    std::string error; // empty: decoding succeeds
};

// A complete payload that decodes. The cases below change or drop one field at a time, so the
// error they get can come from that field alone.
const json kToast = {{"item", {{"request_id", "r1"}}},
                     {"extraCount", 2},
                     {"origin", "https://b"},
                     {"deviceId", "d"},
                     {"profileId", "p"},
                     {"hostInstance", "h"},
                     {"approvalMethod", "simple"},
                     {"quietMinutes", 15}};

// Arguments that decode for submit_verdict_cmd, with `extra` laid over them: a key already there
// is replaced, a new one is added.
json verdict(json extra) {
    json a = {{"origin", "o"},      {"deviceId", "d"},       {"requestId", "r"},
              {"payloadHash", "h"}, {"profileId", "p"},      {"hostInstance", "i"},
              {"nonce", "n"},       {"decision", "approved"}};
    a.update(extra);
    return a;
}

// Works on its own copy, so the shared kToast stays as it is for the next case.
json with_member(json j, const char* key, json value) {
    j[key] = std::move(value);
    return j;
}

// Erasing a key that is not there changes nothing, so a misspelt key would leave the payload
// complete.
json without(json j, const char* key) {
    j.erase(key);
    return j;
}

TEST(DecodeArgs, FollowsTheTypeRules) {
    // Null counts as absent: it is an error for a required key and fine for an optional one.
    // Unknown keys are ignored. The u32 bounds are tried on both sides: 4294967295 decodes, while
    // 4294967296, -1 and 1.5 are refused, each with its own wording.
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
        // Stops here on a name missing from the table, since the next line dereferences the
        // pointer.
        ASSERT_NE(spec, nullptr) << c.command;
        auto decoded = decode_args(*spec, c.args);
        // In the error branch a call that decoded after all is shown as the word "decoded", so the
        // mismatch reads clearly and error() is not asked of a success.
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
    // Builds a value exactly `levels` deep: the innermost object is the first level and each turn
    // wraps it in one more array. nested(1) is {} and nested(3) is [[{}]].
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
    // Each limit is tried at its last allowed value and one past it. An items array around
    // nested(31) is 1 + 31 = 32 levels and passes; around nested(32) it is 33 and fails. The
    // payload object counts as a level in the same way, with `item` inside it.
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
    // One optional number is given, `remember` and `plugin` are left out, and `tool` is blanks, so
    // a value, an absence and an odd but valid string are told apart.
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
    // The plain json type sorts its keys, so the input would print approvalMethod first. This
    // order can only come from the record's member table.
    EXPECT_EQ(toast->json("payload").dump(),
              R"({"item":{"request_id":"r1"},"extraCount":2,"origin":"https://b","deviceId":"d",)"
              R"("profileId":"p","hostInstance":"h","approvalMethod":"simple","quietMinutes":15})");
}

TEST(DecodeArgs, SecretsAreHeldAsSecretTextAndOnlyLentOut) {
    // `userToken` is required for enroll_device_cmd and optional for user_me.
    const json enroll = {{"origin", "o"}, {"label", ""}, {"stepUp", ""}};
    // The token is optional in the expectation so that an empty string, which is a token that was
    // given, differs from no token at all.
    struct Case {
        std::string command;
        json args;
        std::string error;                // empty: decodes
        std::optional<std::string> token; // decoded: the token, or none when absent
    };
    // The same null that is a missing key for enroll_device_cmd is a plain absence for user_me.
    // The token " tok " must keep its blanks: decoding does not trim.
    const std::vector<Case> cases = {
        {"enroll_device_cmd", enroll, "command enroll_device_cmd missing required key userToken",
         std::nullopt},
        {"enroll_device_cmd", with_member(enroll, "userToken", nullptr),
         "command enroll_device_cmd missing required key userToken", std::nullopt},
        {"enroll_device_cmd", with_member(enroll, "userToken", 7),
         "invalid args `userToken` for command `enroll_device_cmd`: invalid type: integer `7`, "
         "expected a string",
         std::nullopt},
        {"enroll_device_cmd", with_member(enroll, "userToken", " tok "), "", " tok "},
        {"user_me", json::object(), "", std::nullopt},
        {"user_me", {{"userToken", nullptr}}, "", std::nullopt},
        {"user_me",
         {{"userToken", json::array()}},
         "invalid args `userToken` for command `user_me`: invalid type: sequence, expected a "
         "string",
         std::nullopt},
        {"user_me", {{"userToken", ""}}, "", ""},
        {"user_me", {{"userToken", "tok"}}, "", "tok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args.dump());
        auto decoded = decode_args(*find_command(c.command), c.args);
        if (!c.error.empty()) {
            ASSERT_FALSE(decoded);
            EXPECT_EQ(decoded.error(), c.error);
            // A refused call has no decoded arguments to look at.
            continue;
        }
        ASSERT_TRUE(decoded) << decoded.error();
        // opt_secret serves required and optional keys alike; a null pointer stands for absent.
        const SecretText* token = decoded->opt_secret("userToken");
        // Has to stop the test on a mismatch, because the expected token is dereferenced below
        // whenever the pointer is set.
        ASSERT_EQ(token != nullptr, c.token.has_value());
        // No accessor hands out a copy of a secret as plain text.
        EXPECT_ANY_THROW((void)decoded->string("userToken"));
        if (token) {
            EXPECT_EQ(*token, *c.token);
            // The optional accessor must throw as well and not report the secret as absent, which
            // would hide a handler using the wrong one.
            EXPECT_ANY_THROW((void)decoded->opt_string("userToken"));
        }
    }
    // Passwords and credentials are secrets too.
    auto password = decode_args(*find_command("user_change_password"),
                                {{"currentPassword", "old"}, {"newPassword", "new"}});
    // Both keys are required here, so they are read with secret(), which gives the value itself
    // where opt_secret gives a pointer.
    ASSERT_TRUE(password);
    EXPECT_EQ(password->secret("currentPassword"), "old");
    EXPECT_EQ(password->secret("newPassword"), "new");
    EXPECT_ANY_THROW((void)password->string("newPassword"));
}

// An unknown name is answered through the reply like other failures, so a caller waiting for an
// answer gets one.
TEST(Dispatch, RefusesUnknownCommandsByName) {
    testing::AppFixture f;
    auto r = f.call("rm_rf");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "unknown command: rm_rf");
}

TEST(Dispatch, AThrowingReplyNeitherEscapesNorIsCalledTwice) {
    testing::AppFixture f;
    // On the main thread, from a worker, and from a lane that goes on after it.
    for (std::string_view name : {"approval_toast_get", "rm_rf", "user_me", "load_session"}) {
        // Atomic because the reply may run on a worker thread while the test runs on its own.
        std::atomic<int> replies = 0;
        // The count goes up before the throw, so a second call made to report the exception as a
        // failure would show as 2.
        EXPECT_NO_THROW(f.app->dispatch(name, json::object(), "main", [&](CommandResult) {
            ++replies;
            throw std::runtime_error("the page went away");
        })) << name;
        // The application still answers after the throw. For load_session this also shows that its
        // lane was not left blocked.
        EXPECT_TRUE(f.call("load_session").has_value()) << name;
        // Waits for all workers before the count is read, so a late second reply cannot be missed
        // or touch `replies` after it is gone.
        f.app->state().workers.join_all();
        EXPECT_EQ(replies, 1) << name;
    }
}

TEST(Dispatch, DecodesBeforeRunningAndHandsTheHandlersErrorUnchanged) {
    testing::AppFixture f;
    auto bad = f.call("identity_snapshot_cmd", {{"identityId", 7}});
    ASSERT_FALSE(bad);
    // No read of the session slot shows that the handler did not start on arguments that failed to
    // decode.
    EXPECT_EQ(f.keychain.calls("active-session-v1", MemoryKeychain::Op::Get), 0u);

    // This id is a good string, so it passes decoding and the handler itself turns it down. Its
    // text must arrive without a prefix such as "invalid args".
    auto r = f.call("identity_snapshot_cmd", {{"identityId", "a/b"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "invalid identity id for keychain slot");
}

// ---- Where commands run and what waits for what ----

constexpr std::string_view kOrigin = "https://broker.test";
constexpr auto kPatience = std::chrono::seconds(10); // a liveness bound, not a measurement

// Arguments that decode for `spec`: every required key with a plain value.
json valid_args(const CommandSpec& spec) {
    json args = json::object();
    for (const auto& a : spec.args) {
        // Only the required types have a case. A new required type must be added here, or it falls
        // to the default, stays absent and makes decoding fail for the commands that use it.
        switch (a.type) {
        case ArgType::String:
            args[std::string(a.key)] = "x";
            break;
        case ArgType::Boolean:
            args[std::string(a.key)] = true;
            break;
        case ArgType::U32:
            args[std::string(a.key)] = 1;
            break;
        case ArgType::Array:
            args[std::string(a.key)] = json::array();
            // An empty array is enough, as no minimum length is asked of it.
            break;
        case ArgType::ToastPayload:
            args[std::string(a.key)] = kToast;
            break;
        default:
            break; // optional: absent
        }
    }
    return args;
}

TEST(Dispatch, MainThreadCommandsAnswerAtOnceWithoutKeychainOrBroker) {
    for (const auto& spec : command_table()) {
        if (spec.runs != Runs::Main)
            continue;
        // A fresh application for each command, so the keychain and request counts start at zero
        // and belong to this command alone.
        testing::AppFixture f;
        // A plain bool will do: the reply is expected on this thread, before dispatch returns.
        bool replied = false;
        f.app->dispatch(spec.name, valid_args(spec), "main",
                        [&](CommandResult) { replied = true; });
        EXPECT_TRUE(replied) << spec.name << " did not answer before dispatch returned";
        // Counts reads of the active session slot. The main thread must not wait for a keychain,
        // which may be locked and asking the user.
        EXPECT_EQ(f.keychain.calls(kActiveSessionAccount, MemoryKeychain::Op::Get), 0u)
            << spec.name;
        EXPECT_TRUE(f.transports.requests().empty()) << spec.name;
    }
}

// A fixture with an enrolled session whose broker answers polls and verdicts.
// Calls are dispatched from threads of their own, so that a dispatch that
// waits cannot stop the test; every held call is let go and every caller
// joined before the application goes away.
struct Running : ::testing::Test {
    testing::AppFixture f;
    // Kept here so that the destructor can open every gate, even after a failed assertion left a
    // test early.
    std::vector<std::shared_ptr<testing::HeldCalls>> gates;
    std::vector<std::thread> callers;

    // The session is stored before any command runs, and the two canned answers let polls and
    // verdicts succeed unless a test holds them.
    Running() {
        SessionPack pack;
        // The key only has to be 32 bytes long in base64url; its value does not matter to these
        // tests.
        pack.device_key_b64 = base64url::encode(std::vector<std::uint8_t>(32, 7));
        pack.device_token = "dev-token";
        pack.user_token = "user-token";
        pack.origin = std::string(kOrigin);
        f.keychain.put(kKeychainService, kActiveSessionAccount, pack_to_json(pack).value());
        f.transports.on("GET", "/v1/app/pending", 200, R"({"items":[],"server_time":null})");
        f.transports.on("POST", "/v1/app/verdicts", 200,
                        R"({"request_id":"r-1","status":"accepted","decision":"approved"})");
    }
    // The gates must open before the joins: a caller waits for its reply, and the reply for the
    // held request, so joining first could wait forever. The fixture member is destroyed after
    // this body, when no caller uses it any more.
    ~Running() override {
        for (auto& g : gates)
            g->open();
        for (auto& t : callers)
            t.join();
    }
    // Holds matching requests until the gate is opened. `body_part` narrows this to requests whose
    // body contains the text; left empty, the method and path decide.
    std::shared_ptr<testing::HeldCalls> hold(std::string method, std::string suffix,
                                             std::string body_part = {}) {
        gates.push_back(
            f.transports.hold(std::move(method), std::move(suffix), std::move(body_part)));
        return gates.back();
    }
    // Runs the blocking f.call on a thread of its own and hands back its result as a future. The
    // name and arguments are moved into the thread, so it does not depend on the test's locals.
    std::future<CommandResult> start(std::string name, json args) {
        auto promise = std::make_shared<std::promise<CommandResult>>();
        auto reply = promise->get_future();
        callers.emplace_back([this, promise, name = std::move(name), args = std::move(args)] {
            promise->set_value(f.call(name, args));
        });
        return reply;
    }
    // Inside the fixture's tests this hides the free function of the same name. It takes a request
    // id, since that is what the lanes are told apart by.
    static json verdict(std::string request_id) {
        return {{"origin", kOrigin},   {"deviceId", "dev-1"},   {"requestId", request_id},
                {"payloadHash", "ph"}, {"profileId", "prof-1"}, {"hostInstance", "host-1"},
                {"nonce", "n-1"},      {"decision", "approve"}};
    }
    // Waits a bounded time. Tests assert this before calling get(), which has no time limit and
    // would hang on a call that is stuck.
    static bool answered(std::future<CommandResult>& reply) {
        return reply.wait_for(kPatience) == std::future_status::ready;
    }
};

TEST_F(Running, AHeldPollKeepsNoUserActionOrMainThreadCommandWaiting) {
    auto poll_gate = hold("GET", "/v1/app/pending");
    auto poll = start("list_pending", {{"origin", kOrigin}});
    // The poll must have reached the broker before the other commands start, or they might just
    // have been ahead of it.
    ASSERT_TRUE(poll_gate->wait_arrivals(1));

    // The order counts: the verdict needs the stored session, so clear_session comes last. The
    // activation uses the id that the snapshot before it was given.
    const std::vector<std::pair<std::string, json>> actions = {
        {"submit_verdict_cmd", verdict("r-1")},
        {"tray_set_pending_count", {{"count", 3}}},
        {"approval_toast_get", json::object()},
        {"identity_snapshot_cmd", {{"identityId", "id-1"}}},
        {"identity_activate_cmd", {{"identityId", "id-1"}}},
        {"clear_session", json::object()},
    };
    for (const auto& [name, args] : actions) {
        auto reply = start(name, args);
        ASSERT_TRUE(answered(reply)) << name << " waited behind the poll";
        auto result = reply.get();
        EXPECT_TRUE(result.has_value()) << name << ": " << (result ? "" : result.error());
    }
    // A wait of zero only asks for the state: the poll is still open, so the actions passed it and
    // did not follow it.
    EXPECT_EQ(poll.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    poll_gate->open();
    ASSERT_TRUE(answered(poll));
    EXPECT_TRUE(poll.get().has_value());
}

// Quitting while the broker holds a poll and a verdict and a confirmation
// prompt is open: the application goes away without waiting for them, and
// every caller hears a failure, so the verdict never reads as recorded.
TEST_F(Running, GoingAwayEndsTheCallsTheBrokerOrTheUserHolds) {
    auto poll_gate = hold("GET", "/v1/app/pending");
    auto verdict_gate = hold("POST", "/v1/app/verdicts");
    // Keeps the confirmation prompt open, as if the user had not answered yet.
    f.presence.hold = true;
    auto poll = start("list_pending", {{"origin", kOrigin}});
    auto decided = start("submit_verdict_cmd", verdict("r-1"));
    auto confirmed = start("local_biometric_confirm", {{"reason", "x"}});
    // All three calls have to be in progress before the application goes, or a call that had not
    // started would be tested instead. The prompt is awaited below for the same reason.
    ASSERT_TRUE(poll_gate->wait_arrivals(1));
    ASSERT_TRUE(verdict_gate->wait_arrivals(1));
    {
        // The block ends the lock before the application is torn down, so the prompt can be shut
        // down without waiting for this thread.
        std::unique_lock g(f.presence.mutex);
        ASSERT_TRUE(
            f.presence.changed.wait_for(g, kPatience, [&] { return !f.presence.prompts.empty(); }));
    }

    // Destroyed on another thread, so that a teardown that hangs becomes a failed check and not a
    // test that stands still.
    auto gone = std::async(std::launch::async, [this] { f.app.reset(); });
    const bool ended = gone.wait_for(kPatience) == std::future_status::ready;
    // The outcome is noted before the gates open; once they do, the teardown would finish anyway
    // and the failure would be lost.
    if (!ended) {
        poll_gate->open(); // the broker and the user answer after all: the test can end
        verdict_gate->open();
        f.presence.shut_down();
    }
    gone.wait();
    EXPECT_TRUE(ended) << "the application waited for the broker or the user";
    ASSERT_TRUE(answered(poll));
    ASSERT_TRUE(answered(decided));
    ASSERT_TRUE(answered(confirmed));
    EXPECT_FALSE(confirmed.get().has_value());
    // get() may be called once per future, so the results are kept for the checks that follow.
    const auto polled = poll.get();
    const auto verdict_result = decided.get();
    ASSERT_FALSE(polled.has_value());
    ASSERT_FALSE(verdict_result.has_value());
    // The shutdown text tells this failure from an ordinary network or broker error.
    EXPECT_NE(polled.error().find(http::kShutDownText), std::string::npos) << polled.error();
    EXPECT_NE(verdict_result.error().find(http::kShutDownText), std::string::npos)
        << verdict_result.error();
}

TEST_F(Running, VerdictsForOneRequestGoOneAfterTheOtherAndOthersPass) {
    // The quotes are part of the text sought, so the body of a verdict for r-2 does not match and
    // goes through.
    auto gate = hold("POST", "/v1/app/verdicts", "\"r-1\"");
    auto first = start("submit_verdict_cmd", verdict("r-1"));
    // The first verdict is at the gate before the second starts, which fixes the order of the two.
    ASSERT_TRUE(gate->wait_arrivals(1));
    auto second = start("submit_verdict_cmd", verdict("r-1"));

    // A verdict for another request and a poll pass the held one.
    auto other = start("submit_verdict_cmd", verdict("r-2"));
    auto poll = start("list_pending", {{"origin", kOrigin}});
    ASSERT_TRUE(answered(other));
    ASSERT_TRUE(answered(poll));
    // Two calls started after the second verdict have been answered by now, yet just one verdict
    // for r-1 has arrived at the gate.
    EXPECT_EQ(gate->arrived(), 1) << "the second verdict went out beside the first";

    gate->open();
    ASSERT_TRUE(answered(first));
    ASSERT_TRUE(answered(second));
    EXPECT_TRUE(first.get().has_value());
    EXPECT_TRUE(second.get().has_value());
    // Both reach the broker, which decides which one counts; never at once.
    EXPECT_EQ(gate->arrived(), 2);
    // The total of 2 alone would also fit two verdicts sent together; the peak of 1 shows that the
    // second left after the first was done.
    EXPECT_EQ(gate->most_at_once(), 1);
}

TEST_F(Running, APollWhileOneIsInFlightJoinsItAndEachCallerIsAnsweredOnce) {
    auto gate = hold("GET", "/v1/app/pending");
    std::mutex m;
    std::condition_variable cv;
    // Holds every reply in one list, so that a caller answered twice or not at all changes the
    // count.
    std::vector<CommandResult> replies;
    int dispatched = 0;
    // The replies write to the locals above: on a failed assertion, stop the
    // workers before those go out of scope.
    struct StopFirst {
        testing::AppFixture& f;
        std::shared_ptr<testing::HeldCalls> gate;
        // Declared after the mutex, the condition and the list, so it is destroyed before them.
        // The gate opens first to let the held poll end. After a normal run both steps are
        // repeated without effect.
        ~StopFirst() {
            gate->open();
            f.app.reset();
        }
    } stop_first{f, gate};
    // Uses dispatch directly, since f.call would wait for the reply and hide when dispatch itself
    // returned.
    auto poll = [&] {
        callers.emplace_back([&] {
            f.app->dispatch("list_pending", {{"origin", kOrigin}}, "main", [&](CommandResult r) {
                std::lock_guard g(m);
                replies.push_back(std::move(r));
                cv.notify_all();
            });
            // Reached once dispatch has returned, so the counter says how many polls have been
            // handed over.
            std::lock_guard g(m);
            ++dispatched;
            cv.notify_all();
        });
    };
    poll();
    // The first poll must be in flight before the others are dispatched, so that there is
    // something for them to join.
    ASSERT_TRUE(gate->wait_arrivals(1));
    poll();
    poll();
    {
        // dispatch returns at once: the poll runs on a worker.
        std::unique_lock g(m);
        // All three are handed over while the gate is still shut. If it opened sooner, a late poll
        // could find none in flight and send a request of its own.
        ASSERT_TRUE(cv.wait_for(g, kPatience, [&] { return dispatched == 3; }));
    }
    // A poll naming another broker is not joined to this one: it is answered
    // on its own while the held poll still waits.
    auto other = start("list_pending", {{"origin", "https://other.test"}});
    ASSERT_TRUE(answered(other));
    gate->open();
    {
        std::unique_lock g(m);
        // Asks for at least three, so a surplus reply does not make the wait time out; the exact
        // count is checked after the workers are joined.
        ASSERT_TRUE(cv.wait_for(g, kPatience, [&] { return replies.size() >= 3; }));
    }
    f.app.reset(); // joins every worker: no late reply can follow
    // Declared after stop_first, so the lock is released before that destructor runs.
    std::lock_guard g(m);
    ASSERT_EQ(replies.size(), 3u);
    for (const auto& r : replies) {
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->dump(), R"({"items":[],"server_time":null})");
    }
    std::size_t polls_sent = 0;
    for (const auto& r : f.transports.requests())
        polls_sent += r.url == std::string(kOrigin) + "/v1/app/pending";
    EXPECT_EQ(polls_sent, 1u);
}

TEST_F(Running, APollAfterASessionChangeDoesNotJoinTheOneBeforeIt) {
    auto gate = hold("GET", "/v1/app/pending");
    auto before = start("list_pending", {{"origin", kOrigin}});
    ASSERT_TRUE(gate->wait_arrivals(1));
    auto signed_out = start("clear_session", json::object());
    // The session change must be complete before the second poll starts, or that poll could
    // rightly join the first.
    ASSERT_TRUE(answered(signed_out));
    // The stored session is gone, so this poll fails on its own instead of
    // receiving the list of the account that was signed in.
    auto after = start("list_pending", {{"origin", kOrigin}});
    ASSERT_TRUE(answered(after));
    auto result = after.get();
    ASSERT_FALSE(result.has_value());
    // This text comes from the poll's own look at the keychain, and it arrives while the first
    // poll is still held.
    EXPECT_EQ(result.error(), "no device token in keychain; enroll first");
    gate->open();
    // Only that the old poll is answered matters here; its result is left open.
    ASSERT_TRUE(answered(before));
}

TEST(SerialLanes, RunOneKeyInOrderAndOtherKeysBeside) {
    Workers workers;
    SerialLanes lanes;
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::vector<std::string> order;
    // Takes the lock itself, so it must not be called by code that already holds it.
    auto note = [&](std::string what) {
        std::lock_guard g(m);
        order.push_back(std::move(what));
        cv.notify_all();
    };
    // The first job keeps its lane busy until `release` is set. Waiting on the condition gives up
    // the mutex, so jobs in other lanes can still write their notes.
    lanes.post(workers, "a", [&] {
        note("a1 start");
        std::unique_lock g(m);
        cv.wait(g, [&] { return release; });
        // Written straight to the list because the lock is held here; note() would lock the same
        // mutex again and block.
        order.push_back("a1 end");
    });
    // The loop counter is captured by value, as the jobs run after the loop has moved on.
    for (int i = 2; i <= 4; ++i)
        lanes.post(workers, "a", [&, i] { note("a" + std::to_string(i)); });
    // Posted last, behind three waiting jobs of lane "a", and still expected to run while "a1" is
    // blocked.
    lanes.post(workers, "b", [&] { note("b1"); });
    {
        std::unique_lock g(m);
        ASSERT_TRUE(cv.wait_for(g, kPatience, [&] {
            return std::ranges::count(order, "b1") == 1 &&
                   std::ranges::count(order, "a1 start") == 1;
        }));
        // "a2" was posted before "b1", so only the busy lane can explain that it has not run.
        EXPECT_EQ(std::ranges::count(order, "a2"), 0) << "a2 ran beside a1";
        // Set under the lock, so that "a1" cannot check the flag and fall asleep between the
        // change and the wake-up.
        release = true;
        cv.notify_all();
    }
    workers.join_all();
    std::vector<std::string> a_only;
    // Leaves out "b1", which may come before or after "a1 start". Within lane "a" the order is
    // fixed.
    std::ranges::copy_if(order, std::back_inserter(a_only),
                         [](const std::string& s) { return s.starts_with("a"); });
    EXPECT_EQ(a_only, (std::vector<std::string>{"a1 start", "a1 end", "a2", "a3", "a4"}));
    // A drained lane starts again on the next post.
    lanes.post(workers, "a", [&] { note("a5"); });
    // Joining does not close the workers for good: the post above came after the first join and
    // still has to run.
    workers.join_all();
    EXPECT_EQ(order.back(), "a5");
}
} // namespace
} // namespace kestrovan::app
