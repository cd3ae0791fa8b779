// Broker answers, credentials and client configurations that are hostile or
// broken: nesting deep enough to exhaust the stack, numbers out of range, and
// syntax errors next to secrets that must not be echoed back.
#include "fake_transport.hpp"
#include "kestrovan/canonical.hpp"
#include "kestrovan/connect.hpp"
#include "kestrovan/http.hpp"
#include "kestrovan/json_text.hpp"
#include "kestrovan/records.hpp"
#include "kestrovan/self_service.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

using namespace kestrovan;
using kestrovan::testing::FakeTransport;
using nlohmann::json;

namespace {

std::string nested_arrays(std::size_t depth, std::string_view inner = "") {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// Built from the inside out with moves only, in the JSON type the test needs:
// converting a deep value between JSON types copies it recursively and would
// overflow the test's own stack before the product code runs.
template <class Json = json> Json nested_value(std::size_t depth) {
    Json value = Json::array();
    for (std::size_t i = 1; i < depth; ++i)
        value = Json::array({std::move(value)});
    return value;
}

TEST(HostileJson, BrokerAnswersAreBoundedAndNeverEchoed) {
    const std::string pending_prefix = R"({"items":[{"request_id":"r1","payload":)";
    const struct {
        const char* name;
        std::string body;
        std::string error; // empty: decodes
    } cases[] = {
        {"payload nested 60000 deep", pending_prefix + nested_arrays(60000) + "}]}",
         "decode: JSON nested deeper than 128 levels at byte " +
             std::to_string(pending_prefix.size() + 126)},
        {"whole answer at the limit", pending_prefix + nested_arrays(125) + "}]}", ""},
        {"brackets inside strings do not count",
         R"({"items":[{"request_id":"[[\"{{","payload":")" + std::string(500, '[') + "\"}]}", ""},
        {"syntax error beside a token", R"({"items":[],"server_time":"tok-SECRET-77" oops})",
         "decode: invalid JSON at byte 43"},
        {"number out of range", R"({"items":[],"n":1e400})",
         "decode: invalid JSON: number out of range"},
        {"object nested one too deep", std::string(129, '{'),
         "decode: JSON nested deeper than 128 levels at byte 129"},
        // The parser would stop at a raw NUL and take the answer before it.
        {"NUL after the answer", std::string(R"({"items":[]})") + '\0' + R"(,"more":1})",
         "decode: invalid JSON at byte 13: NUL byte"},
        {"NUL before deep nesting", std::string(R"({"items":[]})") + '\0' + nested_arrays(200),
         "decode: invalid JSON at byte 13: NUL byte"},
        {"NUL inside a string", std::string(R"({"items":[],"s":"a)") + '\0' + R"("})",
         "decode: invalid JSON at byte 19: NUL byte"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTransport fake;
        fake.answer(200, c.body);
        http::DesktopClient client("https://b.example", fake);
        auto list = client.get_json<records::PendingList>("/v1/app/pending", "t");
        if (c.error.empty()) {
            ASSERT_TRUE(list) << list.error().to_string();
            continue;
        }
        ASSERT_FALSE(list);
        EXPECT_EQ(list.error().kind(), http::DesktopClientError::Kind::Decode);
        EXPECT_EQ(list.error().to_string(), c.error);
    }
}

TEST(HostileJson, DepthScanCountsOnlyContainersOutsideStrings) {
    const struct {
        std::string text;
        std::optional<std::size_t> at;
    } cases[] = {
        {nested_arrays(128), std::nullopt},
        {nested_arrays(129), 128},
        {"{\"a\":" + nested_arrays(128) + "}", 132},
        {"[\"\\\"[[[[\"," + nested_arrays(127) + "]", std::nullopt},
        {"[\"\\\\\"," + nested_arrays(128) + "]", 133},
        {"]]]]" + nested_arrays(128), std::nullopt}, // stray closers never go below zero
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        EXPECT_EQ(json_text::too_deep_at(c.text), c.at);
    }
}

TEST(HostileJson, CanonicalFormRefusesNestingBeyondTheLimit) {
    auto at_limit = canonical::canonical_json(nested_value(128));
    ASSERT_TRUE(at_limit) << at_limit.error();
    EXPECT_EQ(*at_limit, nested_arrays(128));

    for (std::size_t depth : {129u, 60000u}) {
        SCOPED_TRACE(depth);
        auto deep = canonical::canonical_json(nested_value(depth));
        ASSERT_FALSE(deep);
        EXPECT_EQ(deep.error(), "JSON nested deeper than 128 levels");
        nlohmann::ordered_json ordered = nlohmann::ordered_json::object();
        ordered["k"] = nested_value<nlohmann::ordered_json>(depth);
        EXPECT_FALSE(canonical::canonical_json(ordered));
    }
}

TEST(HostileJson, CredentialAndConfigErrorsNameOnlyTheClassAndOffset) {
    auto creds = self_service::parse_plugin_credentials(R"({"api_key":"sk-live-SECRET" ,})");
    ASSERT_FALSE(creds);
    EXPECT_EQ(creds.error(), "invalid JSON at byte 30");
    auto deep = self_service::parse_plugin_credentials(nested_arrays(300));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error(), "JSON nested deeper than 128 levels at byte 129");

    const auto dir =
        std::filesystem::temp_directory_path() / ("hostile-json-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const struct {
        std::string file;
        std::string error;
    } configs[] = {
        {R"({"mcpServers":{"x":{"env":{"KEY":"sk-live-SECRET"}}} trailing)",
         "invalid JSON at byte 56"},
        {R"({"n":[1e400]})", "invalid JSON: number out of range"},
        {"{\"a\":" + nested_arrays(70000) + "}", "JSON nested deeper than 128 levels at byte 133"},
        // What follows a NUL is part of the file: reading up to it and writing
        // the merge back would drop it.
        {std::string(R"({"mcpServers":{"a":{"url":"x"}}})") + '\0' +
             R"({"mcpServers":{"b":{"command":"keep-me"}}})",
         "invalid JSON at byte 33: NUL byte"},
        {std::string(R"({"mcpServers":{}})") + '\0' + R"( 123456789012345678901234567890)",
         "invalid JSON at byte 18: NUL byte"},
        {std::string(R"({"mcpServers":{}})") + '\0' + nested_arrays(300),
         "invalid JSON at byte 18: NUL byte"},
    };
    for (const auto& c : configs) {
        const auto path = (dir / "mcp.json").string();
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.file;
        auto result = connect::apply_recipe_to_path(path, "mcpServers", "kv", json::object());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().to_string(), "json " + path + ": " + c.error);
        std::ifstream in(path, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.file);
    }
    std::filesystem::remove_all(dir);
}

// The file holds the entry two levels down (merge key, server name): an entry
// one level short of the limit would give a file that no later read accepts.
TEST(HostileJson, AnEntryThatWouldNestTheFileTooDeepIsRefusedBeforeWriting) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("hostile-entry-" + std::to_string(::getpid()));
    const auto read = [](const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const json fits = nested_value(json_text::kMaxDepth - 2);
    const json too_deep = nested_value(json_text::kMaxDepth - 1);

    // A new file in a new directory: neither is created.
    const auto fresh = dir / "new" / "mcp.json";
    auto refused = connect::apply_recipe_to_path(fresh.string(), "mcpServers", "kv", too_deep);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "invalid recipe: the entry would nest the file deeper than 128 levels");
    EXPECT_FALSE(std::filesystem::exists(dir / "new"));

    // An existing file stays as it was.
    const auto existing = dir / "mcp.json";
    std::filesystem::create_directories(dir);
    std::ofstream(existing, std::ios::binary) << R"({"mcpServers":{"a":{}}})";
    refused = connect::apply_recipe_to_path(existing.string(), "mcpServers", "kv", too_deep);
    ASSERT_FALSE(refused);
    EXPECT_EQ(read(existing), R"({"mcpServers":{"a":{}}})");

    // One level less is written and read back by the next apply.
    auto written = connect::apply_recipe_to_path(existing.string(), "mcpServers", "kv", fits);
    ASSERT_TRUE(written) << written.error().to_string();
    EXPECT_EQ(written->status, "written");
    auto again = connect::apply_recipe_to_path(existing.string(), "mcpServers", "kv", fits);
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(again->status, "already_registered");
    std::filesystem::remove_all(dir);
}

} // namespace
