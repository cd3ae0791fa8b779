/*
 * Checks connect::edit_config_text, which puts one server entry into the text of a JSON, JSONC or
 * TOML configuration, or takes it out, and keeps the user's own layout and comments around it. The
 * tests call it through put, where an entry means insert or replace and nullopt means remove. The
 * main table sends each input through apply, apply again, replace, remove and remove again, each
 * step working on text that an earlier one returned. The remaining tests cover edits that must be
 * refused and the syntax each format accepts.
 */
#include "kestrovan/connect.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>

using namespace kestrovan;
using nlohmann::json;

namespace {

// The two entries differ only in their url, so applying kChanged to text that already holds kEntry
// exercises replacement and must report a change.
const json kEntry = {{"type", "http"}, {"url", "https://b.test/mcp"}};
const json kChanged = {{"type", "http"}, {"url", "https://b.test/mcp2"}};

struct Case {
    const char* name;
    const char* format;
    std::string input;
    std::string applied;  // the exact text after the first apply
    // False where the input already had a kv entry, whose old value is lost, or a section that was
    // empty or of the wrong type. An empty section cannot be restored because "{}" and an object
    // holding only an empty mcpServers both lead to the same applied text, byte order mark aside,
    // so removal has nothing to tell them apart by.
    bool restores = true; // disconnecting gives the input back byte for byte
};

// A nullopt entry asks for removal. The final "f" is the label that shows up in error texts such
// as "json f: invalid JSON at byte 5".
std::expected<connect::EditedText, connect::ConnectApplyError>
put(const std::string& text, const char* format, const std::optional<json>& entry) {
    // Each format under the section name its clients use.
    const char* section = std::string(format) == "toml" ? "mcp_servers" : "mcpServers";
    return connect::edit_config_text(text, format, section, "kv", entry, "f");
}

// The configuration merge_mcp_entry intends for `before`.
json intended(const std::optional<json>& before, const json& entry) {
    // The result is dereferenced directly, so `before` has to be something the merge accepts.
    return connect::merge_mcp_entry(before, "mcpServers", "kv", entry)->config;
}

} // namespace

TEST(ConfigEdit, EditsOnlyTheEntryAndDisconnectGivesTheBytesBack) {
    // Expected texts are exact because layout is part of the contract: new lines take the file's
    // own indent and line ending, as in the tab and CRLF row. A separating comma goes straight
    // after the previous value, so "a": 1 // one becomes "a": 1, // one and the comma does not
    // vanish into the comment. The 30-digit number in the minified row would lose digits if the
    // file were parsed and dumped again, which shows that untouched members must be carried over
    // as text.
    const Case cases[] = {
        {"unsorted members, no final newline", "json",
         "{\n  \"z\": 1,\n  \"mcpServers\": {\n    \"other\": {\"url\": \"o\"}\n  },\n"
         "  \"a\": [1, 2]\n}",
         "{\n  \"z\": 1,\n  \"mcpServers\": {\n    \"other\": {\"url\": \"o\"},\n"
         "    \"kv\": {\n      \"type\": \"http\",\n      \"url\": \"https://b.test/mcp\"\n    }\n"
         "  },\n  \"a\": [1, 2]\n}"},
        {"missing section, four spaces, final newline", "json",
         "{\n    \"editor.fontSize\": 14\n}\n",
         "{\n    \"editor.fontSize\": 14,\n    \"mcpServers\": {\n        \"kv\": {\n"
         "            \"type\": \"http\",\n            \"url\": \"https://b.test/mcp\"\n"
         "        }\n    }\n}\n"},
        {"minified", "json", R"({"mcpServers":{"a":{}},"n":123456789012345678901234567890})",
         R"({"mcpServers":{"a":{},"kv":{"type":"http","url":"https://b.test/mcp"}},)"
         R"("n":123456789012345678901234567890})"},
        {"comments, tabs, CRLF, trailing commas, Unicode", "jsonc",
         "// settings \xC3\xBC\r\n{\r\n\t\"theme\": \"d\xC3\xA4rk\", // note\r\n"
         "\t\"mcpServers\": {\r\n\t\t/* keep */\r\n\t\t\"a\": {\"url\": \"x\"}, // last\r\n"
         "\t},\r\n}\r\n",
         "// settings \xC3\xBC\r\n{\r\n\t\"theme\": \"d\xC3\xA4rk\", // note\r\n"
         "\t\"mcpServers\": {\r\n\t\t/* keep */\r\n\t\t\"a\": {\"url\": \"x\"}, // last\r\n"
         "\t\t\"kv\": {\r\n\t\t\t\"type\": \"http\",\r\n\t\t\t\"url\": \"https://b.test/mcp\"\r\n"
         "\t\t},\r\n\t},\r\n}\r\n"},
        {"comment after the last member, section closing on its line", "jsonc",
         "{\n  \"mcpServers\": {\n    \"a\": 1 /* one */}}",
         "{\n  \"mcpServers\": {\n    \"a\": 1,\n    \"kv\": {\n      \"type\": \"http\",\n"
         "      \"url\": \"https://b.test/mcp\"\n    } /* one */}}"},
        {"line comment after the last member", "jsonc",
         "{\n  \"mcpServers\": {\n    \"a\": 1 // one\n  }\n}\n",
         "{\n  \"mcpServers\": {\n    \"a\": 1, // one\n    \"kv\": {\n      \"type\": \"http\",\n"
         "      \"url\": \"https://b.test/mcp\"\n    }\n  }\n}\n"},
        {"empty section the user wrote", "json", "{\n  \"mcpServers\": {}\n}",
         "{\n  \"mcpServers\": {\n    \"kv\": {\n      \"type\": \"http\",\n"
         "      \"url\": \"https://b.test/mcp\"\n    }\n  }\n}",
         false},
        {"section of the wrong type", "json", "{\"mcpServers\": [], \"x\": 1}",
         R"({"mcpServers": {"kv":{"type":"http","url":"https://b.test/mcp"}}, "x": 1})", false},
        {"our entry first among others", "json",
         "{\n  \"mcpServers\": {\n    \"kv\": {\"url\": \"old\"},\n    \"b\": 2\n  }\n}",
         "{\n  \"mcpServers\": {\n    \"kv\": {\n      \"type\": \"http\",\n"
         "      \"url\": \"https://b.test/mcp\"\n    },\n    \"b\": 2\n  }\n}",
         false},
        {"empty object root with a byte order mark", "jsonc", "\xEF\xBB\xBF{}",
         "\xEF\xBB\xBF{\n  \"mcpServers\": {\n    \"kv\": {\n      \"type\": \"http\",\n"
         "      \"url\": \"https://b.test/mcp\"\n    }\n  }\n}"},
        {"servers, comments, inline tables and arrays of tables", "toml",
         "# settings\nmodel = \"o3\"  # default\n\n[mcp_servers.docs]\ncommand = \"npx\"\n"
         "args = [\"-y\", \"docs\"]\nenv = { \"KEY\" = \"v\" }\n\n[[profiles]]\nname = \"a\"\n",
         "# settings\nmodel = \"o3\"  # default\n\n[mcp_servers.docs]\ncommand = \"npx\"\n"
         "args = [\"-y\", \"docs\"]\nenv = { \"KEY\" = \"v\" }\n\n[mcp_servers.kv]\n"
         "type = \"http\"\nurl = \"https://b.test/mcp\"\n\n[[profiles]]\nname = \"a\"\n"},
        {"no section, CRLF, no final newline", "toml", "model = \"o3\"\r\n[tui]\r\nx = 1",
         "model = \"o3\"\r\n[tui]\r\nx = 1\r\n\r\n[mcp_servers.kv]\r\ntype = \"http\"\r\n"
         "url = \"https://b.test/mcp\""},
        {"a header inside a multi-line string", "toml",
         "notes = \"\"\"\n[mcp_servers.kv]\nnot a table\n\"\"\"\nlit = '''\n[x]'''\n",
         "notes = \"\"\"\n[mcp_servers.kv]\nnot a table\n\"\"\"\nlit = '''\n[x]'''\n\n"
         "[mcp_servers.kv]\ntype = \"http\"\nurl = \"https://b.test/mcp\"\n"},
        {"our table with a table of its own", "toml",
         "[mcp_servers.\"kv\"]\nurl = \"old\"\n[mcp_servers.kv.env]\nA = \"1\"\n\n[other]\n",
         "[mcp_servers.kv]\ntype = \"http\"\nurl = \"https://b.test/mcp\"\n\n[other]\n", false},
        {"our server as a key of its section", "toml",
         "[mcp_servers]\n'kv' = { url = \"old\" } # ours\nother = { url = \"o\" }\n",
         "[mcp_servers]\n'kv' = { type = \"http\", url = \"https://b.test/mcp\" } # ours\n"
         "other = { url = \"o\" }\n",
         false},
        {"empty file", "toml", "",
         "[mcp_servers.kv]\ntype = \"http\"\nurl = \"https://b.test/mcp\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto first = put(c.input, c.format, kEntry);
        ASSERT_TRUE(first) << first.error().to_string();
        EXPECT_TRUE(first->changed);
        EXPECT_EQ(first->text, c.applied);

        // Applying the same entry twice must be a no-op that says so: changed is false and the
        // text stays identical.
        auto again = put(first->text, c.format, kEntry);
        ASSERT_TRUE(again);
        EXPECT_FALSE(again->changed);
        EXPECT_EQ(again->text, first->text);

        auto changed = put(first->text, c.format, kChanged);
        ASSERT_TRUE(changed) << changed.error().to_string();
        EXPECT_TRUE(changed->changed);

        // Removal is tried on both the first text and the replaced one, since a replacement must
        // not stop a later disconnect from giving the input back.
        for (const auto* text : {&first->text, &changed->text}) {
            auto removed = put(*text, c.format, std::nullopt);
            ASSERT_TRUE(removed) << removed.error().to_string();
            EXPECT_TRUE(removed->changed);
            if (c.restores) {
                EXPECT_EQ(removed->text, c.input);
            }
            // Removing an entry that is already gone succeeds without a change; it is not an
            // error.
            auto twice = put(removed->text, c.format, std::nullopt);
            ASSERT_TRUE(twice);
            EXPECT_FALSE(twice->changed);
        }
    }
}

TEST(ConfigEdit, TheResultMustReadBackAsTheIntendedMerge) {
    // The reader keeps the last of two equal names; removing it would bring
    // back the first, so nothing is edited.
    const std::string dup = R"({"mcpServers": {"kv": 1, "kv": 2}})";
    auto r = put(dup, "json", std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "json f: the edited file would not read back as the intended configuration; "
              "nothing was written");
    // Replacing the kept one is what the reader sees.
    auto put_dup = put(dup, "json", kEntry);
    ASSERT_TRUE(put_dup) << put_dup.error().to_string();
    // Compared as parsed values, not bytes: parsing dup leaves kv as 2, the merge swaps that for
    // kEntry, and the edited text has to parse to the same object.
    EXPECT_EQ(json::parse(put_dup->text), intended(json::parse(dup), kEntry));
}

TEST(ConfigEdit, EachFormatKeepsItsOwnStrictness) {
    const struct {
        const char* format;
        std::string text;
        const char* error; // empty when accepted
    } cases[] = {
        {"json", "{\n  // c\n  \"a\": 1\n}", "json f: invalid JSON at byte 5"},
        {"json", "{\"a\": 1,}", "json f: invalid JSON at byte 9"},
        {"jsonc", "{\n  // c\n  \"a\": 1,\n}", ""},
        {"jsonc", "{ /* open", "json f: invalid JSON at byte 3: unterminated comment"},
        {"jsonc", R"({"u": "http://x/*not a comment*/", "v": "//"})", ""},
        {"jsonc", "{\"a\": [1,],}", ""},
        {"jsonc", "{\"a\": [,]}", "json f: invalid JSON at byte 8"},
        {"toml", "a = \nb = 1", "toml f: "},
        {"toml", "[mcp_servers]\nother = { url = \"o\" } # theirs\n", ""},
        {"toml", "x = 1\nx = 2", "toml f: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = put(c.text, c.format, kEntry);
        if (std::string(c.error).empty()) {
            ASSERT_TRUE(r) << r.error().to_string();
            // No accepted input has a kv entry or an empty section, so removal must restore each
            // one exactly, comments and trailing commas included.
            auto back = put(r->text, c.format, std::nullopt);
            ASSERT_TRUE(back);
            EXPECT_EQ(back->text, c.text);
        } else {
            ASSERT_FALSE(r);
            // rfind with position 0 tests for a prefix, so the toml rows fix only the "toml f: "
            // label and leave the rest of the message open.
            EXPECT_EQ(r.error().to_string().rfind(c.error, 0), 0u) << r.error().to_string();
        }
    }
}
