// The account, resource and connect commands: how origin and user token are
// found, what each sends, and what reaches the page.
#include "fakes.hpp"
#include "kestrovan/app/secure_store.hpp"
#include "state.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <unistd.h>

namespace kestrovan::app {
namespace {

using nlohmann::json;

// Broker answer with gaps and an extra: display_name, locale and others are missing, and "x" is a
// member the page must not see.
constexpr std::string_view kMe =
    R"({"identity_id":"id-1","primary_email":"a@b.test","auth":{"totp_enrolled":true},"x":1})";
// What the page gets for kMe: missing members become null or "", and "x" is dropped. Tests compare
// it as text, so the member order counts too.
constexpr std::string_view kMeResult =
    R"({"identity_id":"id-1","display_name":null,"primary_email":"a@b.test","avatar_rel":"",)"
    R"("locale":"","timezone":"","profile_id":null,"approval_method":"",)"
    R"("auth":{"totp_enrolled":true}})";

// One app with a fake keychain and fake transports. Tests that go through table rows often build
// their own AppFixture instead, so that one row's session and request log cannot reach the next.
struct Account : ::testing::Test {
    testing::AppFixture f;

    // Writes the session straight into the fake keychain, replacing the active one. A nullopt
    // leaves that field unset in the pack; the item itself still exists.
    void store(std::optional<std::string> origin, std::optional<std::string> user_token) {
        SessionPack pack;
        pack.origin = std::move(origin);
        pack.user_token = std::move(user_token);
        f.keychain.put(kKeychainService, kActiveSessionAccount, pack_to_json(pack).value());
    }
    // Covers only the fixture's own `f`; a test that builds another AppFixture has to ask that
    // one.
    std::vector<testing::RecordedRequest> requests() { return f.transports.requests(); }
};

// Two blank-tolerant sources feed one call. When the arguments give both values, the store is not
// needed; otherwise the stored origin decides, and a given origin may only repeat it. A missing
// origin is reported before a missing token.
TEST_F(Account, OriginThenTokenFromArgumentsOrTheStore) {
    struct Case {
        const char* name;
        std::optional<std::string> stored_origin, stored_token;
        const char* args;
        std::string error; // empty: the call goes out
        std::string url, bearer;
    };
    const std::vector<Case> cases = {
        {"both stored", "https://stored.test", "stored-token", "{}", "",
         "https://stored.test/v1/user/me", "stored-token"},
        {"blank arguments count as absent", "https://stored.test", "stored-token",
         R"({"origin":"   ","userToken":"\t"})", "", "https://stored.test/v1/user/me",
         "stored-token"},
        {"arguments trimmed", std::nullopt, std::nullopt,
         R"({"origin":" https://given.test/ ","userToken":" given "})", "",
         "https://given.test/v1/user/me", "given"},
        {"no origin first", std::nullopt, std::nullopt, "{}", "no host origin; enroll first", "",
         ""},
        {"then no token", "https://stored.test", std::nullopt, "{}",
         "no user-plane token; sign in again", "", ""},
        {"stored blanks count as absent", "   ", "x", "{}", "no host origin; enroll first", "", ""},
        // The stored token goes only to the stored origin.
        {"a given origin names the stored broker", "https://stored.test", "stored-token",
         R"({"origin":"stored.test/"})", "", "https://stored.test/v1/user/me", "stored-token"},
        {"a given origin names another broker", "https://stored.test", "stored-token",
         R"({"origin":"https://given.test"})",
         "the broker address https://given.test is not the signed-in broker "
         "https://stored.test; sign in again to use another broker",
         "", ""},
        {"a given origin and no stored one", std::nullopt, "stored-token",
         R"({"origin":"https://given.test"})", "no host origin; enroll first", "", ""},
        {"the given token goes to the stored origin", "https://stored.test", std::nullopt,
         R"({"userToken":"given"})", "", "https://stored.test/v1/user/me", "given"},
        // Both given: the origin passes the sign-in's check.
        {"both given, origin without a scheme", std::nullopt, std::nullopt,
         R"({"origin":"given.test","userToken":"given"})", "", "https://given.test/v1/user/me",
         "given"},
        {"both given, plain http elsewhere", std::nullopt, std::nullopt,
         R"({"origin":"http://given.test","userToken":"given"})",
         "invalid broker URL: http:// is allowed only for localhost and loopback addresses; use "
         "https://",
         "", ""},
        {"stored without a scheme by an older build", "stored.test", "stored-token", "{}", "",
         "https://stored.test/v1/user/me", "stored-token"},
        {"stored as plain http by an older build", "http://stored.test", "stored-token", "{}",
         "the stored broker address is not allowed (invalid broker URL: http:// is allowed only "
         "for localhost and loopback addresses; use https://); sign out and sign in again",
         "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::AppFixture fx;
        SessionPack pack;
        pack.origin = c.stored_origin;
        pack.user_token = c.stored_token;
        // A pack is stored even when both fields are nullopt, so those rows cover a session
        // without values, not a missing keychain item.
        fx.keychain.put(kKeychainService, kActiveSessionAccount, pack_to_json(pack).value());
        // The answer is registered for the refused rows as well, so a call that slipped through
        // would succeed and fail the checks below.
        fx.transports.on("GET", "/v1/user/me", 200, std::string(kMe));

        auto result = fx.call("user_me", json::parse(c.args));
        auto sent = fx.transports.requests();
        if (!c.error.empty()) {
            // ASSERT rather than EXPECT: error() may be read only on a failed result. It ends the
            // whole test, so later rows do not run.
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), c.error);
            EXPECT_TRUE(sent.empty());
            continue;
        }
        ASSERT_TRUE(result) << result.error();
        // One text comparison checks the filled defaults, the dropped "x" and the member order
        // together.
        EXPECT_EQ(result->dump(), kMeResult);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].url, c.url);
        EXPECT_EQ(sent[0].bearer, c.bearer);
    }
}

// Makes the keychain read fail, so that any command that needs the store shows the failure as its
// own error.
TEST_F(Account, TheKeychainIsReadOnlyForWhatTheArgumentsLeaveBlank) {
    struct Case {
        const char* name;
        const char* args;
        std::string error; // empty: the call goes out without touching the keychain
    };
    const std::string denied = "keychain get active-session-v1: access denied";
    // An origin alone still needs the store, because it has to be compared with the stored one. A
    // token of " " counts as absent, so that row reads the keychain too.
    const std::vector<Case> cases = {
        {"nothing given", "{}", denied},
        {"only the origin given", R"({"origin":"https://given.test"})", denied},
        {"only the token given", R"({"userToken":"given"})", denied},
        {"token blank", R"({"origin":"https://given.test","userToken":" "})", denied},
        {"both given", R"({"origin":"https://given.test","userToken":"given"})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::AppFixture fx;
        // Only Get on the session account is made to fail, and the device list is registered below
        // so that the last row can succeed.
        fx.keychain.fail(kActiveSessionAccount, MemoryKeychain::Op::Get, "access denied");
        fx.transports.on("GET", "/v1/user/devices", 200, "[]");
        auto result = fx.call("user_devices", json::parse(c.args));
        if (!c.error.empty()) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), c.error);
            EXPECT_TRUE(fx.transports.requests().empty());
            continue;
        }
        ASSERT_TRUE(result) << result.error();
        // Success alone would not prove this: a read whose failure was ignored would look the
        // same. The call count tells them apart.
        EXPECT_EQ(fx.keychain.calls(kActiveSessionAccount, MemoryKeychain::Op::Get), 0u);
        ASSERT_EQ(fx.transports.requests().size(), 1u);
        EXPECT_EQ(fx.transports.requests()[0].bearer, "given");
    }
}

// Checks the exact request per command: method, encoded path, bearer and body bytes, then what
// comes back to the page.
TEST_F(Account, EachCommandSendsItsCallAndBody) {
    store("https://broker.test", "tok");
    struct Case {
        const char* command;
        const char* args;
        const char* method;
        const char* path;
        // nullopt means that no body is sent at all, which differs from the empty object "{}" that
        // the argumentless POST calls send.
        std::optional<std::string> body; // exact bytes sent
    };
    // The rows fix several rules. A display name is trimmed (" Ada " becomes "Ada") but passwords
    // keep their spaces. Body members follow the command's own order, not that of the arguments.
    // Ids are percent-encoded into one segment, so "a/b?c#d" becomes a%2Fb%3Fc%23d. Credentials
    // arrive as JSON text and are sent as an object.
    const std::vector<Case> cases = {
        {"user_patch_me", R"({"displayName":" Ada "})", "PATCH", "/v1/user/me",
         R"({"display_name":"Ada"})"},
        {"user_patch_me", "{}", "PATCH", "/v1/user/me", "{}"},
        {"user_patch_me", R"({"locale":"fr","timezone":"UTC","primaryEmail":"a@b.test"})", "PATCH",
         "/v1/user/me", R"({"primary_email":"a@b.test","locale":"fr","timezone":"UTC"})"},
        {"user_change_password", R"({"currentPassword":" old ","newPassword":"new pass  "})",
         "POST", "/v1/user/me/password",
         R"({"current_password":" old ","new_password":"new pass  "})"},
        {"user_enroll_totp", "{}", "POST", "/v1/user/me/totp/enroll", "{}"},
        {"user_reset_totp", "{}", "POST", "/v1/user/me/totp/reset", "{}"},
        {"user_clear_passkey", "{}", "POST", "/v1/user/me/passkey/clear", "{}"},
        {"user_devices", "{}", "GET", "/v1/user/devices", std::nullopt},
        {"user_revoke_device", R"({"deviceId":"a/b?c#d"})", "DELETE",
         "/v1/user/devices/a%2Fb%3Fc%23d", std::nullopt},
        {"user_device_smoke_test", R"({"deviceId":"dev 1"})", "POST",
         "/v1/user/devices/dev%201/smoke-test", "{}"},
        {"user_posture", "{}", "GET", "/v1/user/posture", std::nullopt},
        {"user_activity", "{}", "GET", "/v1/user/activity", std::nullopt},
        {"user_plugins", "{}", "GET", "/v1/user/plugins", std::nullopt},
        {"user_put_plugin_credentials",
         R"({"pluginId":"git/hub","credentialsJson":"{\"token\":\"t\"}","merge":false})", "PUT",
         "/v1/user/plugins/git%2Fhub/credentials",
         R"({"credentials":{"token":"t"},"merge":false})"},
        {"user_policies", "{}", "GET", "/v1/user/policies", std::nullopt},
        {"user_revoke_policy", R"({"policyId":"pol/1"})", "DELETE", "/v1/user/policies/pol%2F1",
         std::nullopt},
    };
    // Unlike the profile, these answers keep members such as "unused". The json type here sorts
    // members by name, so the expected text reads a, items, z although the broker sent items, z,
    // a.
    const std::string answer = R"({"items":[{"id":"x","unused":true}],"z":1,"a":2})";
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args);
        // A new app per row keeps the request log at exactly one entry, which the size check below
        // relies on.
        testing::AppFixture fx;
        SessionPack pack;
        pack.origin = "https://broker.test";
        pack.user_token = "tok";
        fx.keychain.put(kKeychainService, kActiveSessionAccount, pack_to_json(pack).value());
        // The profile commands decode their answer and need a real profile. The comparison is on
        // the full path, so /v1/user/me/password gets the generic answer.
        fx.transports.on(c.method, c.path, 200,
                         std::string_view(c.path) == "/v1/user/me" ? std::string(kMe) : answer);

        auto result = fx.call(c.command, json::parse(c.args));
        ASSERT_TRUE(result) << result.error();
        auto sent = fx.transports.requests();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].method, c.method);
        EXPECT_EQ(sent[0].url, std::string("https://broker.test") + c.path);
        EXPECT_EQ(sent[0].bearer, "tok");
        // Compares optionals: an absent body matches only nullopt, so a GET that sent "{}" would
        // fail here.
        EXPECT_EQ(sent[0].body, c.body);
        if (std::string_view(c.path) == "/v1/user/me")
            EXPECT_EQ(result->dump(), kMeResult);
        else
            EXPECT_EQ(result->dump(), json::parse(answer).dump()); // passed through
    }
}

// An id that is a dot segment, in any spelling a server may decode to one,
// would send the call to another resource (DELETE /v1/user/devices/.. is the
// user's whole device list on a server that normalises the path). Refused
// before a path is built; ids that merely contain dots still go out.
TEST_F(Account, DotSegmentIdsAreRefusedBeforeAnyPathIsBuilt) {
    store("https://broker.test", "tok");
    // id_key names the argument that carries the id, and the error message repeats it.
    struct Command {
        const char* name;
        const char* id_key;
    };
    const Command commands[] = {{"user_revoke_device", "deviceId"},
                                {"user_device_smoke_test", "deviceId"},
                                {"user_put_plugin_credentials", "pluginId"},
                                {"user_revoke_policy", "policyId"}};
    for (const auto& c : commands) {
        // Repeated decoding is covered: "%252E%252E" needs two passes to become "..", and
        // "%25252e" three to become ".". The empty id is refused as well, since the path would
        // then name the collection and not one item.
        for (const std::string id :
             {".", "..", "%2e", "%2E%2e", ".%2E", "%2e.", "%252E%252E", "%25252e", ""}) {
            SCOPED_TRACE(std::string(c.name) + " [" + id + "]");
            // All four commands get the same arguments. user_put_plugin_credentials needs the last
            // two, and its credentials are not empty, as "{}" would be refused for a reason of its
            // own. The other commands must put up with the extra members.
            json args = {{c.id_key, id}, {"credentialsJson", R"({"k":"v"})"}, {"merge", true}};
            auto result = f.call(c.name, args);
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), std::string(c.id_key) + " does not name one resource");
            // All refused calls share `f`, so its log has to stay empty through the whole loop;
            // one leaked request fails each later check too.
            EXPECT_TRUE(requests().empty());
        }
        // These contain dots without being a dot segment: "%2e%2e%2e" decodes to "...", which is
        // an ordinary name.
        for (const std::string id : {"...", ".a", "a..b", "%2e%2e%2e"}) {
            SCOPED_TRACE(std::string(c.name) + " [" + id + "]");
            // Calls that go out need an app of their own, or they would break the empty-log check
            // on `f`.
            testing::AppFixture fx;
            SessionPack pack;
            pack.origin = "https://broker.test";
            pack.user_token = "tok";
            fx.keychain.put(kKeychainService, kActiveSessionAccount, pack_to_json(pack).value());
            json args = {{c.id_key, id}, {"credentialsJson", R"({"k":"v"})"}, {"merge", true}};
            (void)fx.call(c.name, args);
            // No answer is registered, so the result is ignored; what counts is that the id passed
            // the check and one request left.
            EXPECT_EQ(fx.transports.requests().size(), 1u);
        }
    }
}

TEST_F(Account, AnswersThatDoNotDecodeOrFail) {
    store("https://broker.test", "tok");
    // A success status is not enough: the empty 204 body is no JSON, so the command reports a
    // decode error.
    f.transports.on("DELETE", "/v1/user/devices/d-1", 204, "");
    auto revoked = f.call("user_revoke_device", {{"deviceId", "d-1"}});
    ASSERT_FALSE(revoked);
    EXPECT_TRUE(revoked.error().starts_with("decode: ")) << revoked.error();

    // Valid JSON, but without identity_id, primary_email and auth. Not every missing member gets a
    // default, so this fails to decode.
    f.transports.on("GET", "/v1/user/me", 200, R"({"display_name":"x"})");
    auto me = f.call("user_me");
    ASSERT_FALSE(me);
    EXPECT_TRUE(me.error().starts_with("decode: ")) << me.error();

    // A 401 turns into a fixed word for the page, whatever the body says.
    f.transports.on("GET", "/v1/user/policies", 401, "{}");
    EXPECT_EQ(f.call("user_policies").error(), "unauthorized");
    // Other failures carry the status; with an empty body the message ends right after the colon
    // and its space.
    f.transports.on("GET", "/v1/user/plugins", 500, "");
    EXPECT_EQ(f.call("user_plugins").error(), "http 500: ");
}

TEST_F(Account, PluginCredentialsAreCheckedBeforeAnythingIsSent) {
    store("https://broker.test", "tok");
    // "{}" has the right shape but nothing to save, so it gets a message of its own, apart from
    // JSON that is no object.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{}", "no credentials to save"},
        {"[1]", "credentials must be a JSON object"},
        {"\"text\"", "credentials must be a JSON object"},
    };
    for (const auto& [text, error] : cases) {
        SCOPED_TRACE(text);
        auto result = f.call("user_put_plugin_credentials",
                             {{"pluginId", "p"}, {"credentialsJson", text}, {"merge", true}});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), error);
    }
    // Text that does not parse at all. Only the presence of a message is checked, not its wording.
    auto broken = f.call("user_put_plugin_credentials",
                         {{"pluginId", "p"}, {"credentialsJson", "{nope"}, {"merge", true}});
    ASSERT_FALSE(broken);
    EXPECT_FALSE(broken.error().empty());
    // Checked once for all the calls above, as they share one request log.
    EXPECT_TRUE(requests().empty());

    // Resolution still comes first.
    testing::AppFixture unenrolled;
    // The credentials "{}" would be refused too, so getting the origin error shows which check
    // runs first.
    auto result = unenrolled.call("user_put_plugin_credentials",
                                  {{"pluginId", "p"}, {"credentialsJson", "{}"}, {"merge", true}});
    EXPECT_EQ(result.error(), "no host origin; enroll first");
}

// Adds a private home directory and a signed-in session to the account fixture. HOME belongs to
// the whole process, so two of these fixtures must not be alive at the same time.
struct Connect : Account {
    std::filesystem::path dir;
    Connect() {
        // The process id and the test's name keep parallel test processes apart. A folder left by
        // an earlier run with the same id is cleared first, since tests check that files do not
        // exist yet.
        dir = std::filesystem::temp_directory_path() /
              ("kestrovan-connect-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        // Client configurations are written only under the home directory.
        if (const char* home = std::getenv("HOME"))
            old_home = home;
        ::setenv("HOME", dir.c_str(), 1);
        store("https://broker.test", "tok");
    }
    ~Connect() override {
        // Puts HOME back before the folder goes away. A HOME that was unset is unset again,
        // because an empty value would be a different state.
        if (old_home)
            ::setenv("HOME", old_home->c_str(), 1);
        else
            ::unsetenv("HOME");
        std::filesystem::remove_all(dir);
    }
    std::optional<std::string> old_home;

    // The fingerprint the page gets with the recipe it shows.
    std::string shown_hash() {
        // Sends a real recipe request, so each use adds one entry to requests(). A failed call
        // gives "", which callers that depend on the hash should check.
        auto shown = f.call("connect_recipe_cmd");
        if (!shown || !shown->contains("recipe_hash"))
            return {};
        return shown->at("recipe_hash").get<std::string>();
    }

    // Builds the broker's recipe as text. The entry is spliced in unparsed, which lets a test pass
    // a wrong shape such as "[1]". Client a is a JSON file under the test's home; client b is
    // TOML, a format that apply skips.
    std::string recipe(const std::string& entry = R"({"url":"https://broker.test/mcp"})") {
        json clients = json::array({
            {{"id", "a"},
             {"label", "A"},
             {"config_path", (dir / "a" / "mcp.json").string()},
             {"merge_key", "mcpServers"},
             {"server_name", "kestrovan"},
             {"format", "json"}},
            {{"id", "b"},
             {"label", "B"},
             {"config_path", "b.toml"},
             {"merge_key", "servers"},
             {"server_name", "kestrovan"},
             {"format", "toml"}},
        });
        return R"({"profile_id":"p","server_name":"kestrovan","entry":)" + entry +
               R"(,"clients":)" + clients.dump() + "}";
    }
};

TEST_F(Connect, RecipeIsFetchedWithTheUserToken) {
    f.transports.on("GET", "/v1/user/connect/recipe", 200, recipe());
    auto result = f.call("connect_recipe_cmd");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->at("clients").size(), 2u);
    // The broker's recipe has no note; the page still gets the member, as an empty string.
    EXPECT_EQ(result->at("note"), "");
    // The recipe's members, then its fingerprint.
    std::vector<std::string> members;
    // Collects the names in the order the result holds them, so the comparison below checks order
    // as well as presence.
    for (const auto& [name, value] : result->items())
        members.push_back(name);
    EXPECT_EQ(members, (std::vector<std::string>{"profile_id", "server_name", "entry", "clients",
                                                 "note", "recipe_hash"}));
    auto sent = requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].url, "https://broker.test/v1/user/connect/recipe");
    EXPECT_EQ(sent[0].bearer, "tok");
}

TEST_F(Connect, ApplyFetchesAfreshAndWritesEachJsonTarget) {
    f.transports.on("GET", "/v1/user/connect/recipe", 200, recipe());
    // The page's part of the exchange: apply is accepted only with the hash of the recipe that was
    // shown.
    const json shown = {{"recipeHash", shown_hash()}};
    auto first = f.call("connect_apply_cmd", shown);
    ASSERT_TRUE(first) << first.error();
    const std::string path = (dir / "a" / "mcp.json").string();
    // The unsupported TOML client does not fail the call; it is reported as skipped with a reason,
    // next to the one that was written.
    EXPECT_EQ(first->dump(),
              R"([{"client_id":"a","config_path":")" + path +
                  R"(","status":"written"},{"client_id":"b","config_path":"b.toml",)"
                  R"("status":"skipped","detail":"format toml not supported by Desktop yet"}])");
    // The folder "a" did not exist before, so apply has to create it along with the file.
    std::ifstream in(path);
    EXPECT_EQ(json::parse(in),
              json::parse(R"({"mcpServers":{"kestrovan":{"url":"https://broker.test/mcp"}}})"));

    // The same hash can be used again while the recipe is unchanged, and an entry already in place
    // is reported instead of written again.
    auto second = f.call("connect_apply_cmd", shown);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->at(0).at("status"), "already_registered");
    // One fetch by shown_hash() and one by each of the two applies.
    EXPECT_EQ(requests().size(), 3u); // the recipe is fetched for every apply

    // Replaces the route's earlier answer. The hash is asked for again because `shown` belongs to
    // the old recipe, and the error must be about the entry, not about a changed recipe.
    f.transports.on("GET", "/v1/user/connect/recipe", 200, recipe("[1]"));
    auto invalid = f.call("connect_apply_cmd", {{"recipeHash", shown_hash()}});
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error(), "invalid recipe: recipe.entry must be a JSON object");

    // With a failed fetch there is no recipe to compare, so the broker's refusal is what the page
    // sees.
    f.transports.on("GET", "/v1/user/connect/recipe", 401, "");
    EXPECT_EQ(f.call("connect_apply_cmd", shown).error(), "unauthorized");
}

TEST_F(Connect, DisconnectTakesTheEntryOutOfTheRecipesFile) {
    f.transports.on("GET", "/v1/user/connect/recipe", 200, recipe());
    const std::string path = (dir / "a" / "mcp.json").string();
    {
        // The stream below creates no folders, so the parent has to exist first. It is a temporary
        // and closes at the end of its statement, so the text is on disk before the command reads
        // it.
        std::filesystem::create_directories(dir / "a");
        std::ofstream(path) << R"({"keep": 1, "mcpServers": {"kestrovan": {"url": "u"}}})";
    }
    auto removed = f.call("connect_disconnect_cmd", {{"clientId", "a"}});
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(removed->dump(),
              R"({"client_id":"a","config_path":")" + path + R"(","status":"removed"})");
    std::ifstream in(path);
    // Compared byte for byte: the space after "keep": must survive, so the file is edited in place
    // and not reformatted. mcpServers goes too, as its only entry was removed.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), R"({"keep": 1})");
    // Disconnecting twice is no error; the second call only reports that nothing was there.
    EXPECT_EQ(f.call("connect_disconnect_cmd", {{"clientId", "a"}})->at("status"),
              "not_registered");
    EXPECT_EQ(f.call("connect_disconnect_cmd", {{"clientId", "zz"}}).error(),
              "The recipe lists no client zz.");
}

// The broker may answer the apply's fetch with another recipe than the one
// the page showed; only the shown one is ever written.
TEST_F(Connect, ApplyWritesOnlyTheRecipeThePageShowed) {
    const std::string changed = "The recipe changed since it was shown; review it again.";
    const std::string file = (dir / "a" / "mcp.json").string();
    f.transports.on("GET", "/v1/user/connect/recipe", 200, recipe());
    const std::string shown = shown_hash();
    // With an empty hash the refusals below would pass for the wrong reason.
    ASSERT_FALSE(shown.empty());

    // The rows differ in what the broker answers now and in what the page sends. Confirming the
    // program does not make up for a hash that no longer matches. A missing key fails by name,
    // while an empty hash is refused like a wrong one, even though the recipe is unchanged.
    const struct {
        const char* name;
        std::string broker_now; // the recipe the apply's fetch gets
        json args;
        std::string error;
    } refused[] = {
        {"another url",
         recipe(R"({"url":"https://elsewhere.test/mcp"})"),
         {{"recipeHash", shown}},
         changed},
        {"a program added",
         recipe(R"({"url":"https://broker.test/mcp","command":"sh"})"),
         {{"recipeHash", shown}, {"programConfirmed", true}},
         changed},
        {"no fingerprint", recipe(), json::object(),
         "command connect_apply_cmd missing required key recipeHash"},
        {"an empty fingerprint", recipe(), {{"recipeHash", ""}}, changed},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        // Swaps the broker's answer after the page took its hash, which is the gap between showing
        // and applying.
        f.transports.on("GET", "/v1/user/connect/recipe", 200, c.broker_now);
        auto r = f.call("connect_apply_cmd", c.args);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        // Even the folder must be missing: a refusal comes before anything is created on disk.
        EXPECT_FALSE(std::filesystem::exists(dir / "a"));
    }

    // The counterpart to the refusals: with the original recipe back, the same hash is accepted,
    // so failed attempts do not use it up.
    f.transports.on("GET", "/v1/user/connect/recipe", 200, recipe());
    auto written = f.call("connect_apply_cmd", {{"recipeHash", shown}});
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(written->at(0).at("status"), "written");
    EXPECT_TRUE(std::filesystem::exists(file));
}

// A matching hash is not enough when the entry has a command; apply also needs programConfirmed
// set to true.
TEST_F(Connect, AnEntryThatStartsAProgramNeedsItsOwnConfirmation) {
    const std::string entry = R"({"command":"npx","args":["-y","@broker/mcp"]})";
    f.transports.on("GET", "/v1/user/connect/recipe", 200, recipe(entry));
    const std::string shown = shown_hash();
    // Leaving the flag out and sending false mean the same: not confirmed.
    for (const json& args :
         {json{{"recipeHash", shown}}, json{{"recipeHash", shown}, {"programConfirmed", false}}}) {
        SCOPED_TRACE(args.dump());
        auto r = f.call("connect_apply_cmd", args);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "The recipe starts a local program; confirm it before applying.");
        EXPECT_FALSE(std::filesystem::exists(dir / "a"));
    }
    // Same hash and same recipe as the refused calls, so the flag alone makes the difference.
    auto r = f.call("connect_apply_cmd", {{"recipeHash", shown}, {"programConfirmed", true}});
    ASSERT_TRUE(r) << r.error();
    std::ifstream in(dir / "a" / "mcp.json");
    // The whole entry is compared, so the arguments have to reach the file along with the command.
    EXPECT_EQ(json::parse(in)["mcpServers"]["kestrovan"], json::parse(entry));
}

} // namespace
} // namespace kestrovan::app
