#include "fake_transport.hpp"
#include "kestrovan/connect.hpp"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace kestrovan;
using connect::ConnectApplyError;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const json kEntry = json::parse(R"({"url":"https://broker.test/mcp","headers":{"x":"1"}})");

class ConnectFiles : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "kv-connect-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string path(const std::string& rel) const { return (dir_ / rel).string(); }
    void write(const std::string& p, const std::string& bytes) const {
        fs::create_directories(fs::path(p).parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
    }
    static std::string read(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static mode_t mode_of(const std::string& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st.st_mode & 07777;
    }
    static std::vector<std::string> listing(const fs::path& d) {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(d))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path dir_;
};

connect::ConnectClientTarget target(std::string id, std::string config_path,
                                    std::string format = "json") {
    return {std::move(id), "Label",     std::move(config_path),
            "mcpServers",  "kestrovan", std::move(format)};
}

} // namespace

// ---- records and texts ------------------------------------------------------

TEST(ConnectRecords, RecipeDecodingFollowsAbsentRules) {
    auto full = connect::ConnectRecipe::from_json(json::parse(R"({
        "profile_id":"p","server_name":"kv","entry":{"b":1,"a":2},"extra":true,
        "clients":[{"id":"c1","label":"L","config_path":"/x.json","merge_key":"m","server_name":"s"}],
        "note":"hi"})"));
    ASSERT_TRUE(full) << full.error();
    ASSERT_EQ(full->clients.size(), 1u);
    EXPECT_EQ(full->clients[0].format, "");
    EXPECT_EQ(full->to_json().dump(),
              R"({"profile_id":"p","server_name":"kv","entry":{"a":2,"b":1},"clients":[)"
              R"({"id":"c1","label":"L","config_path":"/x.json","merge_key":"m","server_name":"s",)"
              R"("format":""}],"note":"hi"})");

    auto minimal = connect::ConnectRecipe::from_json(
        json::parse(R"({"profile_id":"p","server_name":"kv","entry":null})"));
    ASSERT_TRUE(minimal) << minimal.error();
    EXPECT_TRUE(minimal->clients.empty());
    EXPECT_EQ(minimal->note, "");

    const std::pair<const char*, const char*> failures[] = {
        {R"({"server_name":"kv","entry":{}})", "missing field `profile_id`"},
        {R"({"profile_id":"p","entry":{}})", "missing field `server_name`"},
        {R"({"profile_id":"p","server_name":"kv"})", "missing field `entry`"},
        {R"({"profile_id":"p","server_name":"kv","entry":{},"clients":[{"id":"c"}]})",
         "clients: missing field `label`"},
        {R"({"profile_id":"p","server_name":"kv","entry":{},"clients":{}})",
         "invalid type for field `clients`: expected an array, got object"},
    };
    for (auto [text, error] : failures) {
        auto r = connect::ConnectRecipe::from_json(json::parse(text));
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error(), error);
    }
}

TEST(ConnectRecords, ResultLeavesOutAbsentDetailAndErrorsHaveFixedTexts) {
    EXPECT_EQ((connect::ConnectApplyResult{"c", "/p", "written", std::nullopt}.to_json().dump()),
              R"({"client_id":"c","config_path":"/p","status":"written"})");
    EXPECT_EQ((connect::ConnectApplyResult{"c", "p", "skipped", "d"}.to_json().dump()),
              R"({"client_id":"c","config_path":"p","status":"skipped","detail":"d"})");

    const std::pair<ConnectApplyError, const char*> texts[] = {
        {ConnectApplyError::io("/a/b.json", "Permission denied"),
         "io /a/b.json: Permission denied"},
        {ConnectApplyError::json("/a/b.json", "bad"), "json /a/b.json: bad"},
        {ConnectApplyError::invalid_recipe("x"), "invalid recipe: x"},
        {ConnectApplyError::path_refused("empty config path"), "path refused: empty config path"},
    };
    for (const auto& [error, text] : texts)
        EXPECT_EQ(error.to_string(), text);
}

TEST(ConnectPaths, ValidationTrimsAndRefusesDoubleDots) {
    const std::pair<const char*, std::optional<const char*>> cases[] = {
        {"  /home/u/.config/app/mcp.json \n", "/home/u/.config/app/mcp.json"},
        {"~/mcp.json", "~/mcp.json"},
        {"relative/x.json", "relative/x.json"},
        {"", std::nullopt},
        {" \t ", std::nullopt},
        {"/a/../b.json", std::nullopt},
        {"/a/a..b.json", std::nullopt},
        {"..", std::nullopt},
    };
    for (auto [input, expected] : cases) {
        auto r = connect::validate_config_path(input);
        if (expected) {
            ASSERT_TRUE(r) << input;
            EXPECT_EQ(*r, *expected);
        } else {
            ASSERT_FALSE(r) << input;
            EXPECT_EQ(r.error().kind(), ConnectApplyError::Kind::PathRefused);
        }
    }
    EXPECT_EQ(connect::validate_config_path(" ").error().to_string(),
              "path refused: empty config path");
    EXPECT_EQ(connect::validate_config_path("a..b").error().to_string(),
              "path refused: path must not contain ..");

    const std::pair<const char*, const char*> companions[] = {
        {"/d/mcp.json", "/d/mcp.json.kv-tmp"},
        {"/d/config", "/d/config.json.kv-tmp"},
        {"/d/settings.local.json", "/d/settings.local.json.kv-tmp"},
        {"/d/.mcp", "/d/.mcp.json.kv-tmp"},
    };
    for (auto [p, tmp] : companions)
        EXPECT_EQ(connect::temp_companion_path(p), tmp);
}

TEST(ConnectMerge, RootAndSectionRules) {
    const json other = json::parse(R"({"url":"other"})");
    struct Case {
        std::optional<json> config;
        std::optional<json> merged; // nullopt: the root error
        bool changed;
    };
    const Case cases[] = {
        {std::nullopt, json{{"mcpServers", {{"kv", kEntry}}}}, true},
        {json(nullptr), json{{"mcpServers", {{"kv", kEntry}}}}, true},
        {json::array(), std::nullopt, false},
        {json("text"), std::nullopt, false},
        {json{{"mcpServers", "oops"}, {"keep", 1}},
         json{{"mcpServers", {{"kv", kEntry}}}, {"keep", 1}}, true},
        {json{{"mcpServers", json::array()}}, json{{"mcpServers", {{"kv", kEntry}}}}, true},
        // same entry with members in another order
        {json::parse(
             R"({"mcpServers":{"kv":{"headers":{"x":"1"},"url":"https://broker.test/mcp"}}})"),
         json{{"mcpServers", {{"kv", kEntry}}}}, false},
        // a differing value is replaced, other servers stay
        {json{{"mcpServers", {{"kv", {{"url", "old"}}}, {"other", other}}}},
         json{{"mcpServers", {{"kv", kEntry}, {"other", other}}}}, true},
    };
    for (const auto& c : cases) {
        auto r = connect::merge_mcp_entry(c.config, "mcpServers", "kv", kEntry);
        if (!c.merged) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().to_string(),
                      "invalid recipe: client config root must be a JSON object");
            continue;
        }
        ASSERT_TRUE(r) << (c.config ? c.config->dump() : "absent");
        EXPECT_EQ(r->config, *c.merged);
        EXPECT_EQ(r->changed, c.changed) << (c.config ? c.config->dump() : "absent");
    }
    for (auto [key, name] : {std::pair{"", "kv"}, std::pair{"mcpServers", ""}}) {
        auto r = connect::merge_mcp_entry(std::nullopt, key, name, kEntry);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), "invalid recipe: merge_key and server_name required");
    }
}

// ---- files --------------------------------------------------------------------

TEST_F(ConnectFiles, MissingFileAndDirectoriesAreCreatedAsPrettySortedJson) {
    const std::string p = path("a/b/c/mcp.json");
    auto r = connect::apply_recipe_to_path(p, "mcpServers", "kestrovan", kEntry);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->status, "written");
    EXPECT_EQ(r->config_path, p);
    EXPECT_EQ(read(p), "{\n"
                       "  \"mcpServers\": {\n"
                       "    \"kestrovan\": {\n"
                       "      \"headers\": {\n"
                       "        \"x\": \"1\"\n"
                       "      },\n"
                       "      \"url\": \"https://broker.test/mcp\"\n"
                       "    }\n"
                       "  }\n"
                       "}");
    EXPECT_EQ(listing(dir_ / "a/b/c"), std::vector<std::string>{"mcp.json"});
    // A new file gets the default permissions.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(mode_of(p), 0666 & ~mask);
}

TEST_F(ConnectFiles, UnparsableOrNonObjectFilesAreLeftUntouched) {
    const std::pair<const char*, const char*> cases[] = {
        {"{\"mcpServers\": {", "json "},
        {"{\n  // comment\n  \"mcpServers\": {}\n}", "json "},
        {"{\"mcpServers\": {},}", "json "},
        {"{} {}", "json "},
        {"[1, 2]", "invalid recipe: client config root must be a JSON object"},
        {"\xFF\xFE{}", "io "},
    };
    for (auto [bytes, prefix] : cases) {
        const std::string p = path("cfg.json");
        write(p, bytes);
        auto r = connect::apply_recipe_to_path(p, "mcpServers", "kestrovan", kEntry);
        ASSERT_FALSE(r) << bytes;
        const std::string text = r.error().to_string();
        EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
        if (r.error().kind() != ConnectApplyError::Kind::InvalidRecipe) {
            EXPECT_EQ(text.rfind(std::string(prefix) + p + ": ", 0), 0u) << text;
        }
        EXPECT_EQ(read(p), bytes);
        EXPECT_EQ(listing(dir_), std::vector<std::string>{"cfg.json"});
    }
}

TEST_F(ConnectFiles, WhitespaceOnlyFileIsRewritten) {
    const std::string p = path("cfg.json");
    write(p, " \n\t ");
    auto r = connect::apply_recipe_to_path(p, "mcpServers", "kestrovan", kEntry);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, "written");
    EXPECT_EQ(json::parse(read(p)), json({{"mcpServers", {{"kestrovan", kEntry}}}}));
}

TEST_F(ConnectFiles, IdenticalEntryLeavesBytesAndTimeAlone) {
    const std::string p = path("cfg.json");
    const std::string bytes =
        R"({"other":1,"mcpServers":{"kestrovan":{"url":"https://broker.test/mcp","headers":{"x":"1"}}}})";
    write(p, bytes);
    const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), old_times, 0), 0);

    auto r = connect::apply_recipe_to_path(p, "mcpServers", "kestrovan", kEntry);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, "already_registered");
    EXPECT_EQ(read(p), bytes);
    struct stat st {};
    ::stat(p.c_str(), &st);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(listing(dir_), std::vector<std::string>{"cfg.json"});
}

TEST_F(ConnectFiles, RewriteKeepsPermissionBitsOtherMembersAndReplacesStaleCompanion) {
    for (mode_t mode : {0600, 0640, 0644}) {
        const std::string p = path("cfg.json");
        write(p, R"({"z":true,"mcpServers":{"old":{"url":"o"},"kestrovan":{"url":"stale"}}})");
        ASSERT_EQ(::chmod(p.c_str(), mode), 0);
        write(connect::temp_companion_path(p), "left over");

        auto r = connect::apply_recipe_to_path(p, "mcpServers", "kestrovan", kEntry);
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(r->status, "written");
        EXPECT_EQ(mode_of(p), mode);
        EXPECT_EQ(
            json::parse(read(p)),
            json({{"mcpServers", {{"kestrovan", kEntry}, {"old", {{"url", "o"}}}}}, {"z", true}}));
        EXPECT_EQ(listing(dir_), std::vector<std::string>{"cfg.json"});
    }
}

TEST_F(ConnectFiles, FailureToReadOrWriteIsAnIoError) {
    // The target is a directory: reading it fails.
    fs::create_directories(dir_ / "isdir.json");
    auto r = connect::apply_recipe_to_path(path("isdir.json"), "mcpServers", "kestrovan", kEntry);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "io " + path("isdir.json") + ": Is a directory");

    // The parent is a file: its directories cannot be created.
    write(path("file"), "x");
    r = connect::apply_recipe_to_path(path("file/sub/cfg.json"), "mcpServers", "kestrovan", kEntry);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ConnectApplyError::Kind::Io);
    EXPECT_EQ(r.error().path(), path("file/sub/cfg.json"));
    EXPECT_EQ(read(path("file")), "x");
}

TEST_F(ConnectFiles, ApplyRecipeInOrderStopsAtFirstFailure) {
    connect::ConnectRecipe recipe{"p", "kv", kEntry, {}, ""};
    recipe.clients = {target("one", "  " + path("one/mcp.json") + " "),
                      target("two", path("two.json")), target("three", path("three/mcp.json"))};
    write(path("two.json"), "{ not json");

    auto r = connect::apply_connect_recipe(recipe);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ConnectApplyError::Kind::Json);
    EXPECT_TRUE(fs::exists(path("one/mcp.json")));
    EXPECT_EQ(read(path("two.json")), "{ not json");
    EXPECT_FALSE(fs::exists(path("three")));

    recipe.clients[1].config_path = path("x/../two.json");
    r = connect::apply_connect_recipe(recipe);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "path refused: path must not contain ..");
    EXPECT_FALSE(fs::exists(path("three")));
}

TEST_F(ConnectFiles, ApplyRecipeSkipsOtherFormatsAndIsIdempotent) {
    connect::ConnectRecipe recipe{"p", "kv", kEntry, {}, ""};
    recipe.clients = {target("toml", " ~/x.toml ", "toml"), target("none", "y", ""),
                      target("json", " " + path("c/mcp.json") + " ")};
    auto first = connect::apply_connect_recipe(recipe);
    ASSERT_TRUE(first) << first.error().to_string();
    const std::vector<connect::ConnectApplyResult> expected = {
        {"toml", " ~/x.toml ", "skipped", "format toml not supported by Desktop yet"},
        {"none", "y", "skipped", "format  not supported by Desktop yet"},
        {"json", path("c/mcp.json"), "written", std::nullopt},
    };
    EXPECT_EQ(*first, expected);

    auto second = connect::apply_connect_recipe(recipe);
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)[2].status, "already_registered");

    for (const json& entry : {json::array(), json("x"), json(nullptr)}) {
        connect::ConnectRecipe bad{"p", "kv", entry, {}, ""};
        auto r = connect::apply_connect_recipe(bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), "invalid recipe: recipe.entry must be a JSON object");
    }
}

TEST(ConnectFetch, GetsRecipeWithUserToken) {
    kestrovan::testing::FakeTransport transport;
    transport.answer(200, R"({"profile_id":"p","server_name":"kv","entry":{"url":"u"}})")
        .answer(200, R"({"profile_id":"p"})");
    http::DesktopClient client("https://broker.test/", transport);
    auto recipe = connect::connect_recipe(client, "user-tok");
    ASSERT_TRUE(recipe);
    EXPECT_EQ(recipe->entry, json({{"url", "u"}}));
    ASSERT_EQ(transport.requests.size(), 1u);
    EXPECT_EQ(transport.requests[0].method, "GET");
    EXPECT_EQ(transport.requests[0].url, "https://broker.test/v1/user/connect/recipe");
    EXPECT_EQ(transport.requests[0].bearer, "user-tok");

    auto bad = connect::connect_recipe(client, "user-tok");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(), "decode: missing field `server_name`");
}
