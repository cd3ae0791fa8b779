/*
 * Tests the connect code, which takes a recipe from the broker and merges one server entry into
 * the JSON config files of client programs. The first tests decode recipes, hash them, validate
 * paths and merge entries, mostly on values in memory. The file tests work in a temporary
 * directory that also serves as HOME, and compare bytes, permission bits and directory listings
 * after each apply or disconnect. Later ones add a client that edits during the apply, concurrent
 * writers, and a writer process killed at random moments. The last test fetches a recipe over a
 * fake transport.
 */
#include "fake_transport.hpp"
#include "kestrovan/connect.hpp"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace kestrovan;
using connect::ConnectApplyError;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Points HOME somewhere else for the life of the object.
class HomeOverride {
public:
    // HOME belongs to the whole process, so two of these with overlapping lifetimes must be
    // destroyed in reverse order for the first value to come back.
    explicit HomeOverride(const std::string& home) {
        // The value is copied into a string because the pointer from getenv may stop being valid
        // once setenv changes the variable.
        if (const char* old = std::getenv("HOME"))
            old_ = old;
        ::setenv("HOME", home.c_str(), 1);
    }
    ~HomeOverride() {
        if (old_)
            ::setenv("HOME", old_->c_str(), 1);
        else
            ::unsetenv("HOME");
    }

private:
    // Empty when HOME was not set at construction; the destructor then unsets it again instead of
    // leaving an empty value behind.
    std::optional<std::string> old_;
};

// Held as parsed JSON, so comparisons go by value and member order does not matter. When dumped,
// nlohmann sorts the members, so "headers" comes before "url" in the expected texts.
const json kEntry = json::parse(R"({"url":"https://broker.test/mcp","headers":{"x":"1"}})");

// Gives each test a fresh directory that is also its home directory. Tests can therefore compare a
// complete listing of it, and a stray temporary or backup file shows up as a failure.
class ConnectFiles : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "kv-connect-XXXXXX").string();
        // mkdtemp replaces the six X characters inside the buffer it is given, so the string must
        // be writable, and it holds the real directory name only after this call.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        // Configuration paths must lie under the home directory.
        home_.emplace(dir_.string());
    }
    void TearDown() override {
        // HOME goes back to its old value first, so it never names a directory that has already
        // been deleted.
        home_.reset();
        fs::remove_all(dir_);
    }

    std::string path(const std::string& rel) const { return (dir_ / rel).string(); }
    // Creates parent directories as needed and truncates an existing file in place, which keeps
    // its permission bits. The stream is a temporary that closes at the end of the statement, so
    // the bytes are in the file before the caller goes on.
    void write(const std::string& p, const std::string& bytes) const {
        fs::create_directories(fs::path(p).parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
    }
    // A file that cannot be opened reads as an empty string, not as an error. The concurrency test
    // relies on this: a moment without the file yields text that is not valid JSON.
    static std::string read(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The struct starts zeroed and the result of stat is not checked, so a missing file gives mode
    // 0, which matches none of the modes the tests expect. The mask keeps the permission, setuid,
    // setgid and sticky bits and drops the file type.
    static mode_t mode_of(const std::string& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st.st_mode & 07777;
    }
    // Sorted because directory iteration has no defined order. Names starting with a dot are
    // included, and subdirectories are listed but not entered.
    static std::vector<std::string> listing(const fs::path& d) {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(d))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path dir_;
    // Optional so that it can be built in SetUp, after the directory exists, and destroyed in
    // TearDown before the directory is removed.
    std::optional<HomeOverride> home_;
};

// The fixed values are the label, the merge key "mcpServers" and the server name "kestrovan". That
// name differs from the "kv" the recipes carry at top level, so a test can tell which of the two a
// write used.
connect::ConnectClientTarget target(std::string id, std::string config_path,
                                    std::string format = "json") {
    return {std::move(id), "Label",     std::move(config_path),
            "mcpServers",  "kestrovan", std::move(format)};
}

} // namespace

// ---- records and texts ------------------------------------------------------

TEST(ConnectRecords, RecipeDecodingFollowsAbsentRules) {
    // The input has an unknown member "extra", no "format" for the client, and entry members out
    // of order. The round trip drops the first, decodes the second as an empty string that is
    // still written out, and sorts the third.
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

    // A null entry counts as present here, while a missing one is an error in the table below.
    // Null is refused later, when apply_connect_recipe requires an object.
    auto minimal = connect::ConnectRecipe::from_json(
        json::parse(R"({"profile_id":"p","server_name":"kv","entry":null})"));
    ASSERT_TRUE(minimal) << minimal.error();
    EXPECT_TRUE(minimal->clients.empty());
    EXPECT_EQ(minimal->note, "");

    // An error inside a client carries the prefix "clients: ", so a missing label there cannot be
    // mistaken for a missing member of the recipe itself.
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
    // The extra parentheses keep the commas inside the braces from being read as separators
    // between macro arguments.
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

TEST_F(ConnectFiles, PathValidationTrimsAndRefusesWhatCouldEscapeOrCorrupt) {
    const std::string home = dir_.string();
    // The links cover four cases: one leads to a .json file under home, one leaves home, one has a
    // .json name but leads to a file without that suffix, and one points back at home itself. The
    // checks must therefore judge where a link ends and not only how the path is spelled.
    fs::create_directories(dir_ / "real");
    write(path("real/target.json"), "{}");
    fs::create_symlink("real/target.json", dir_ / "link.json");
    fs::create_symlink("/etc/passwd", dir_ / "out.json");
    fs::create_symlink(".bashrc", dir_ / "rc.json");
    fs::create_symlink(dir_, dir_ / "loop");

    const std::string dots = "path must not contain ..";
    const std::string control = "path must not contain control characters";
    const std::string suffix = "path must end in .json";
    const std::string outside = "path must lie under the home directory";
    // Some inputs break several rules, so the expected text also fixes the order of the checks.
    // "/a/../b.json" lies outside home but is refused for its dots, and out.json is refused for
    // leading outside although its target also lacks the suffix. Two dots are refused even within
    // a name, as in "a..b.json".
    const struct {
        std::string input;
        std::string result; // the accepted path, or the refusal
        bool accepted;
    } cases[] = {
        {"  " + home + "/.config/app/mcp.json \n", home + "/.config/app/mcp.json", true},
        {home + "/new/dirs/x.json", home + "/new/dirs/x.json", true},
        {home + "/link.json", home + "/link.json", true},
        {home + "/loop/loop/real/target.json", home + "/loop/loop/real/target.json", true},
        {"", "empty config path", false},
        {" \t ", "empty config path", false},
        {"/a/../b.json", dots, false},
        {"/a/a..b.json", dots, false},
        {"..", dots, false},
        {home + std::string("/a\0b.json", 9), control, false},
        {home + std::string("/a.json\0.json", 13), control, false},
        {home + "/a\x01b.json", control, false},
        {home + "/a\x7f.json", control, false},
        {home + "/mcp.toml", suffix, false},
        {home + "/mcp.json/", suffix, false},
        {home + "/rc.json", suffix, false},
        {home + "/out.json", outside, false},
        {"/etc/kv.json", outside, false},
        {home, suffix, false},
        {"~/mcp.json", outside, false},      // relative to the working directory
        {"relative/x.json", outside, false}, // likewise
        {home + "/../other/x.json", dots, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto r = connect::validate_config_path(c.input);
        if (c.accepted) {
            ASSERT_TRUE(r) << r.error().to_string();
            // The accepted path is the input with outer whitespace trimmed and its links left
            // unresolved: "loop/loop/real/target.json" comes back spelled the same way.
            EXPECT_EQ(*r, c.result);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().to_string(), "path refused: " + c.result);
        }
    }

    // The temporary name sits in the same directory as the config, so the final rename stays
    // within one file system. A name without .json gets that suffix first: "config" becomes
    // "config.json.kv-tmp", while "mcp.json" becomes "mcp.json.kv-tmp".
    const std::pair<const char*, const char*> companions[] = {
        {"/d/mcp.json", "/d/mcp.json.kv-tmp"},
        {"/d/config", "/d/config.json.kv-tmp"},
        {"/d/settings.local.json", "/d/settings.local.json.kv-tmp"},
        {"/d/.mcp", "/d/.mcp.json.kv-tmp"},
    };
    for (auto [p, tmp] : companions)
        EXPECT_EQ(connect::temp_companion_path(p), tmp);
}

// An absent or null config counts as an empty object, but any other root that is not an object is
// an error. One level down the rule is looser: a section that is not an object is replaced by a
// fresh one, and the members beside it stay.
TEST(ConnectMerge, RootAndSectionRules) {
    const json other = json::parse(R"({"url":"other"})");
    struct Case {
        std::optional<json> config;
        std::optional<json> merged; // nullopt: the root error
        // False only when the stored entry already equals the new one by value. The file code
        // relies on this to leave a file alone.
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
            // There is no merged config to look at after an error, so the checks below must not
            // run.
            continue;
        }
        ASSERT_TRUE(r) << (c.config ? c.config->dump() : "absent");
        EXPECT_EQ(r->config, *c.merged);
        EXPECT_EQ(r->changed, c.changed) << (c.config ? c.config->dump() : "absent");
    }
}

// The merge key and the server name are member names the user reads on
// screen; anything that could hide or disguise them is refused.
TEST(ConnectMerge, OnlyPlainMemberNamesAreMerged) {
    const std::string required = "invalid recipe: merge_key and server_name required";
    const std::string key = "invalid recipe: merge_key must be a plain member name";
    const std::string name = "invalid recipe: server_name must be a plain member name";
    // Emptiness is tested before plainness and has one text for both names. The refused bytes
    // include control characters, invisible direction marks and invalid UTF-8, while spaces, dots,
    // underscores and accented letters pass.
    const struct {
        std::string merge_key, server_name;
        std::string error; // empty: merged
    } cases[] = {
        {"mcpServers", "kv", ""},
        {"context_servers", "my server", ""},
        {"mcp.servers", "k\xC3\xA9strovan", ""},
        {"", "kv", required},
        {"mcpServers", "", required},
        {"mcp\\nServers", "kv", ""}, // a backslash and an n, not a line feed
        {"mcp\nServers", "kv", key},
        {std::string("mcp\0Servers", 11), "kv", key},
        {"\x1b[8mmcpServers", "kv", key},
        {"mcpServers\x7f", "kv", key},
        {"mcp\xC2\x85Servers", "kv", key},     // NEL, a C1 control
        {"\xE2\x80\xAEsrevreSpcm", "kv", key}, // right-to-left override
        {"mcpServers\xE2\x81\xA6", "kv", key}, // left-to-right isolate
        {"mcp\xFFServers", "kv", key},         // not UTF-8
        {"mcpServers", "kv\t", name},
        {"mcpServers", "\xE2\x80\x8Fkv", name}, // right-to-left mark
    };
    for (const auto& c : cases) {
        // One merge key is not valid UTF-8, and dump throws on such text by default. The replace
        // handler substitutes the bad byte so that the trace itself cannot fail the test.
        SCOPED_TRACE(json(c.merge_key).dump(-1, ' ', false, json::error_handler_t::replace) + " " +
                     c.server_name);
        auto r = connect::merge_mcp_entry(std::nullopt, c.merge_key, c.server_name, kEntry);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().to_string();
            // Each inner pair starts with a string, so nlohmann builds nested objects from these
            // braces rather than arrays.
            EXPECT_EQ(r->config, json({{c.merge_key, {{c.server_name, kEntry}}}}));
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().to_string(), c.error);
        }
    }
}

TEST(ConnectRecords, AnEntryStartsALocalProgramWhenItNamesOne) {
    // Presence of "command", "args" or "env" at the top level decides, not the value: a null
    // command still counts. Names are case sensitive, and a "command" nested inside "headers" does
    // not count.
    const std::pair<const char*, bool> cases[] = {
        {R"({"url":"https://broker.test/mcp"})", false},
        {R"({"type":"http","url":"u","headers":{"command":"x"}})", false},
        {R"({"command":"npx"})", true},
        {R"({"args":["-y","server"]})", true},
        {R"({"env":{"PATH":"/tmp"}})", true},
        {R"({"url":"u","command":null})", true},
        {R"({"url":"u","Command":"x"})", false},
    };
    for (auto [entry, starts] : cases)
        EXPECT_EQ(connect::starts_local_program(json::parse(entry)), starts) << entry;
}

// The hash binds the apply to the recipe the page showed: any difference in
// what is written, where, or what the user read changes it.
TEST(ConnectRecords, RecipeHashChangesWithAnythingTheUserSawOrThatIsWritten) {
    // A function rather than a shared value, so each change below is applied to an untouched
    // recipe and has to alter the hash on its own.
    const auto base = [] {
        connect::ConnectRecipe r{"p", "kv", kEntry, {}, "note"};
        r.clients = {target("one", "/home/u/caf\xC3\xA9/mcp.json"),
                     target("two", "/home/u/b.json")};
        return r;
    };
    const std::string hash = connect::recipe_hash(base());
    // 32 bytes are 256 bits, and at 6 bits per character that takes 43 characters, the last one
    // only partly used.
    EXPECT_EQ(hash.size(), 43u); // SHA-256, base64url without padding
    EXPECT_EQ(connect::recipe_hash(base()), hash);
    // The same entry with its members in another order is the same recipe.
    auto reordered = base();
    reordered.entry = json::parse(R"({"headers":{"x":"1"},"url":"https://broker.test/mcp"})");
    EXPECT_EQ(connect::recipe_hash(reordered), hash);

    // Each case changes one thing. The value type case turns the string "1" into the number 1, so
    // the hash must cover JSON types and not just their text. The swap keeps the same clients in
    // another order, which counts as a change because clients are applied in order.
    const std::pair<const char*, std::function<void(connect::ConnectRecipe&)>> changes[] = {
        {"entry value", [](auto& r) { r.entry["url"] = "https://evil.test/mcp"; }},
        {"value type", [](auto& r) { r.entry["headers"]["x"] = 1; }},
        {"entry member added", [](auto& r) { r.entry["command"] = "sh"; }},
        {"path", [](auto& r) { r.clients[1].config_path = "/home/u/c.json"; }},
        // The same text after Unicode normalisation names another file.
        {"path decomposed",
         [](auto& r) { r.clients[0].config_path = "/home/u/cafe\xCC\x81/mcp.json"; }},
        {"merge key", [](auto& r) { r.clients[0].merge_key = "servers"; }},
        {"server name", [](auto& r) { r.clients[0].server_name = "other"; }},
        {"format", [](auto& r) { r.clients[0].format = "toml"; }},
        {"label", [](auto& r) { r.clients[0].label = "Other"; }},
        {"client order", [](auto& r) { std::swap(r.clients[0], r.clients[1]); }},
        {"client removed", [](auto& r) { r.clients.pop_back(); }},
        {"profile", [](auto& r) { r.profile_id = "q"; }},
        {"server", [](auto& r) { r.server_name = "kv2"; }},
        {"note", [](auto& r) { r.note = "other note"; }},
    };
    for (const auto& [what, change] : changes) {
        auto r = base();
        change(r);
        EXPECT_NE(connect::recipe_hash(r), hash) << what;
    }
}

// ---- files --------------------------------------------------------------------

TEST_F(ConnectFiles, MissingFileAndDirectoriesAreCreatedAsPrettySortedJson) {
    const std::string p = path("a/b/c/mcp.json");
    auto r = connect::apply_recipe_to_path(p, "mcpServers", "kestrovan", kEntry);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->status, "written");
    EXPECT_EQ(r->config_path, p);
    // A new file is indented by two spaces, has its members sorted, and ends without a line feed.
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
    // The temporary file is gone, and there is no backup because nothing was replaced.
    EXPECT_EQ(listing(dir_ / "a/b/c"), std::vector<std::string>{"mcp.json"});
    // Its entry may hold credentials: a new file is private whatever the umask.
    const mode_t mask = ::umask(0);
    // With the mask at 0 the mode asked for at creation reaches the disk unfiltered, so 0600 can
    // only come from the apply code itself. The mask is process-wide and is put back straight
    // after this call.
    EXPECT_EQ(connect::apply_recipe_to_path(path("open.json"), "m", "s", kEntry)->status,
              "written");
    ::umask(mask);
    EXPECT_EQ(mode_of(p), 0600);
    EXPECT_EQ(mode_of(path("open.json")), 0600);
}

TEST_F(ConnectFiles, UnparsableOrNonObjectFilesAreLeftUntouched) {
    // The parser is strict: comments, trailing commas and a second value after the first are all
    // refused rather than tolerated and lost in a rewrite. Bytes that are not UTF-8 count as a
    // read failure, hence "io" instead of "json".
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
        // Searching backwards from position 0 can only match at the start, so this is a prefix
        // test.
        EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
        // Only the io and json errors name the file. An invalid recipe text has no path in it.
        if (r.error().kind() != ConnectApplyError::Kind::InvalidRecipe) {
            EXPECT_EQ(text.rfind(std::string(prefix) + p + ": ", 0), 0u) << text;
        }
        EXPECT_EQ(read(p), bytes);
        // A refused file gets neither a backup nor a temporary file beside it, so a failed apply
        // leaves no trace.
        EXPECT_EQ(listing(dir_), std::vector<std::string>{"cfg.json"});
    }
}

TEST_F(ConnectFiles, WhitespaceOnlyFileIsRewritten) {
    const std::string p = path("cfg.json");
    // An empty text is not valid JSON, so without a rule of its own this file would fail like the
    // broken ones above. It is treated as a config with nothing in it.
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
    // The second element is the modification time. A fixed moment far in the past makes any
    // rewrite visible, even one with identical bytes made within the same second.
    const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), old_times, 0), 0);

    auto r = connect::apply_recipe_to_path(p, "mcpServers", "kestrovan", kEntry);
    ASSERT_TRUE(r);
    // The stored entry lists "url" before "headers", unlike the sorted form, so the match is made
    // by value and not by text.
    EXPECT_EQ(r->status, "already_registered");
    EXPECT_EQ(read(p), bytes);
    struct stat st {};
    ::stat(p.c_str(), &st);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(listing(dir_), std::vector<std::string>{"cfg.json"});
}

TEST_F(ConnectFiles, RewriteKeepsPermissionBitsOtherMembersAndReplacesStaleCompanion) {
    // The passes share one path, so from the second on a backup with the previous mode is already
    // there. The check on the backup's mode therefore also shows that an old backup is not simply
    // reused with its old permissions.
    for (mode_t mode : {0600, 0640, 0644}) {
        const std::string p = path("cfg.json");
        const std::string before =
            R"({"z":true,"mcpServers":{"old":{"url":"o"},"kestrovan":{"url":"stale"}}})";
        write(p, before);
        ASSERT_EQ(::chmod(p.c_str(), mode), 0);
        // Stands for what an interrupted apply may leave behind. It must neither block the next
        // apply nor end up in the config.
        write(connect::temp_companion_path(p), "left over");

        auto r = connect::apply_recipe_to_path(p, "mcpServers", "kestrovan", kEntry);
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(r->status, "written");
        EXPECT_EQ(mode_of(p), mode);
        EXPECT_EQ(
            json::parse(read(p)),
            json({{"mcpServers", {{"kestrovan", kEntry}, {"old", {{"url", "o"}}}}}, {"z", true}}));
        // The version replaced stays beside it once, as private as the file.
        EXPECT_EQ(read(p + ".kv-bak"), before);
        EXPECT_EQ(mode_of(p + ".kv-bak"), mode);
        EXPECT_EQ(listing(dir_), (std::vector<std::string>{"cfg.json", "cfg.json.kv-bak"}));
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
    // The error names the config that was asked for, not the parent that could not be created.
    EXPECT_EQ(r.error().path(), path("file/sub/cfg.json"));
    EXPECT_EQ(read(path("file")), "x");
}

TEST_F(ConnectFiles, LinkedConfigsAreWrittenBesideTheRealFileAndStayLinks) {
    const std::string existing = R"({"keep":1})";
    // Relative link texts count from the directory of the link: "../store/mcp.json" in "dot" means
    // "store/mcp.json". In the chain, chain.json leads to hop.json, which leads into the store.
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> links; // link name, its text
        std::string real;                                       // where the file must be
        bool real_exists;
    } cases[] = {
        {"relative link", {{"dot/mcp.json", "../store/mcp.json"}}, "store/mcp.json", true},
        {"absolute link", {{"dot/abs.json", path("store/abs.json")}}, "store/abs.json", true},
        {"chain of links",
         {{"dot/chain.json", "hop.json"}, {"dot/hop.json", "../store/chain.json"}},
         "store/chain.json",
         true},
        {"dangling link", {{"dot/new.json", "../store/new.json"}}, "store/new.json", false},
        {"dangling into a missing directory",
         {{"dot/deep.json", "../store/x/y/deep.json"}},
         "store/x/y/deep.json",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(dir_ / "dot");
        fs::create_directories(dir_ / "store");
        if (c.real_exists)
            write(path(c.real), existing);
        for (const auto& [name, text] : c.links)
            fs::create_symlink(text, dir_ / name);
        // The first link listed is the one handed to the apply; further ones are hops on the way
        // to the real file.
        const std::string link = path(c.links.front().first);

        auto r = connect::apply_recipe_to_path(link, "mcpServers", "kestrovan", kEntry);
        ASSERT_TRUE(r) << r.error().to_string();
        // The result reports the path the caller gave, not the file the link resolves to.
        EXPECT_EQ(r->config_path, link);
        for (const auto& [name, text] : c.links) {
            // A rename onto the link's own name would replace the link with a regular file and cut
            // the user's config off from its store. The write must therefore go to the resolved
            // path.
            ASSERT_TRUE(fs::is_symlink(dir_ / name)) << name;
            EXPECT_EQ(fs::read_symlink(dir_ / name), text);
        }
        json expected = c.real_exists ? json::parse(existing) : json::object();
        expected["mcpServers"]["kestrovan"] = kEntry;
        EXPECT_EQ(json::parse(read(path(c.real))), expected);
        // The second apply has to read through the link and find the entry, which shows that
        // reading and writing agree on the real file.
        EXPECT_EQ(connect::apply_recipe_to_path(link, "mcpServers", "kestrovan", kEntry)->status,
                  "already_registered");
        // create_symlink throws if the name exists, and a leftover store file would spoil the
        // dangling cases, so each case starts with neither directory.
        fs::remove_all(dir_ / "dot");
        fs::remove_all(dir_ / "store");
    }
}

TEST_F(ConnectFiles, DisconnectGivesBackTheFileOrRemovesOnlyTheEntry) {
    const std::string p = path("cfg.json");
    // A section the user left empty comes back as it was, through the backup.
    const std::string original = "{\n  \"mcpServers\": {},\n  \"k\": 1\n}\n";
    write(p, original);
    ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
    ASSERT_EQ(connect::apply_recipe_to_path(p, "mcpServers", "kestrovan", kEntry)->status,
              "written");
    // Kept so that the second half can rebuild the connected file with one user edit in it.
    const std::string connected = read(p);
    EXPECT_EQ(read(p + ".kv-bak"), original);
    auto r = connect::disconnect_path(p, "mcpServers", "kestrovan");
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->status, "removed");
    EXPECT_EQ(read(p), original);
    EXPECT_EQ(mode_of(p), 0640);
    // Disconnecting twice is not an error: the second call succeeds with a status saying there was
    // nothing to remove.
    EXPECT_EQ(connect::disconnect_path(p, "mcpServers", "kestrovan")->status, "not_registered");

    // Edited since: only the entry and the section it leaves empty go.
    write(p, connected.substr(0, connected.size() - 9) + "\"k\": 2\n}\n");
    // The backup is put in place again so that it is there to be misused. The 9 bytes cut above
    // are the member "k" with value 1, a line feed, the closing brace and a line feed. Restoring
    // the backup now would bring back the 1 and lose the user's 2.
    write(p + ".kv-bak", original);
    r = connect::disconnect_path(p, "mcpServers", "kestrovan");
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(read(p), "{\n  \"k\": 2\n}\n");

    // No file, no directory: nothing to remove and nothing is created.
    EXPECT_EQ(connect::disconnect_path(path("none/x.json"), "mcpServers", "kestrovan")->status,
              "not_registered");
    EXPECT_FALSE(fs::exists(dir_ / "none"));
}

TEST_F(ConnectFiles, NumbersAreKeptAsWrittenEvenWhereTheReaderRoundsThem) {
    // Parsing and dumping would change many of these: 18446744073709551616 is one more than an
    // unsigned 64-bit integer holds and becomes a double, and 1e-400 becomes 0. The apply must
    // therefore keep the original text around the entry it inserts.
    for (const char* number :
         {"123456789012345678901234567890", "-123456789012345678901234567890",
          "1.00000000000000000001", "0.30000000000000000001", "1e-400", "18446744073709551616",
          "-9223372036854775808", "-12.50", "1E+2", "-0", "5e-324"}) {
        SCOPED_TRACE(number);
        const std::string p = path("numbers.json");
        const std::string bytes =
            std::string(R"({"s":"9999999999999999999999 in a string","x":[true,)") + number + "]}";
        write(p, bytes);
        auto r = connect::apply_recipe_to_path(p, "mcpServers", "kestrovan", kEntry);
        ASSERT_TRUE(r) << r.error().to_string();
        const std::string after = read(p);
        // Everything but the final brace must survive byte for byte, so the new section goes in
        // just before that brace. The long digits inside the string are covered as well.
        EXPECT_EQ(after.substr(0, bytes.size() - 1), bytes.substr(0, bytes.size() - 1));
        // Both sides go through the same rounding, so this only shows that the number is still in
        // its place; the byte comparison above proves that it is exact.
        EXPECT_EQ(json::parse(after)["x"][1], json::parse(number));
    }
}

TEST_F(ConnectFiles, AnEditMadeDuringTheApplyIsKeptOrNothingIsWritten) {
    const std::string p = path("cfg.json");
    // With one edit, the apply reads client 0, finds the file changed to 1, starts over and
    // succeeds. With two, the second attempt reads 1, meets 2 and gives up. One retry is allowed,
    // after which the client's version wins.
    for (const int edits : {1, 2}) {
        SCOPED_TRACE(edits);
        write(p, R"({"client":0})");
        int made = 0;
        // The client rewrites its file between our read and our rename.
        auto r = connect::apply_recipe_to_path(p, "mcpServers", "kestrovan", kEntry, [&] {
            if (made < edits) {
                ++made;
                // The edit is itself a rename, so the path names a different file afterwards and a
                // reader never sees it half written.
                write(p + ".new", R"({"client":)" + std::to_string(made) + "}");
                fs::rename(p + ".new", p);
            }
        });
        if (edits == 1) {
            ASSERT_TRUE(r) << r.error().to_string();
            EXPECT_EQ(json::parse(read(p)),
                      json({{"client", 1}, {"mcpServers", {{"kestrovan", kEntry}}}}));
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().to_string(),
                      "io " + p +
                          ": the file kept changing while the entry was merged in; nothing was "
                          "written");
            EXPECT_EQ(read(p), R"({"client":2})");
        }
        // The backup is the version the entry was merged into.
        EXPECT_EQ(read(p + ".kv-bak"), R"({"client":1})");
        EXPECT_EQ(listing(dir_), (std::vector<std::string>{"cfg.json", "cfg.json.kv-bak"}));
    }
}

TEST_F(ConnectFiles, ConcurrentAppliesNeverPublishATornFile) {
    const std::string p = path("shared.json");
    write(p, R"({"other":true})");
    std::atomic<bool> done{false};
    std::atomic<int> failures{0}, torn{0};
    std::thread reader([&] {
        // Runs until both writers have finished. An empty text is not valid JSON, so a truncated
        // or briefly missing file counts as torn too.
        while (!done) {
            const std::string bytes = read(p);
            if (!json::accept(bytes))
                ++torn;
        }
    });
    // Each thread owns one server name in the shared file. The number in the entry differs on each
    // pass, so no call can end early as already registered.
    const auto applier = [&](const char* name) {
        for (int i = 0; i < 150; ++i) {
            const json entry = {{"url", "https://broker.test/mcp"}, {"n", i}};
            if (!connect::apply_recipe_to_path(p, "mcpServers", name, entry))
                ++failures;
        }
    };
    std::thread a(applier, "a"), b(applier, "b");
    a.join();
    b.join();
    // Set only after both writers are joined, so the reader watches the whole run and its loop is
    // sure to end.
    done = true;
    reader.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(torn, 0);
    const json final = json::parse(read(p));
    EXPECT_EQ(final["other"], true);
    // Both final entries must carry 149, the last of 150 passes. If one thread merged into a
    // version it read before the other's rename, that rename's entry would be lost.
    EXPECT_EQ(final["mcpServers"]["a"]["n"], 149);
    EXPECT_EQ(final["mcpServers"]["b"]["n"], 149);
    EXPECT_EQ(listing(dir_), (std::vector<std::string>{"shared.json", "shared.json.kv-bak"}));
}

TEST_F(ConnectFiles, AWriterKilledAtAnyMomentLeavesOneWholeVersion) {
    const std::string p = path("crash.json");
    // Written in the same two-space form an apply keeps, because a child may be killed before its
    // first write and this version must then pass the same checks.
    write(p, json({{"other", "kept"}, {"mcpServers", {{"kv", {{"v", -1}}}}}}).dump(2));
    // A fixed seed repeats the same series of delays on each run, though where a kill lands still
    // depends on scheduling.
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> delay_us(0, 15000);
    for (int trial = 0; trial < 200; ++trial) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child never leaves this block: it is killed or reaches _exit, which skips the test
        // framework's cleanup. Otherwise a second process would go on running tests and delete the
        // shared directory.
        if (child == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // The padding varies from 0 to 4095 characters with the counter, so successive
            // versions differ in length and a mix of two would show.
            for (int v = 0; v < 1000000; ++v)
                connect::apply_recipe_to_path(p, "mcpServers", "kv",
                                              {{"v", v}, {"pad", std::string(v % 4096, 'x')}});
            ::_exit(0);
        }
        ::usleep(static_cast<useconds_t>(delay_us(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        // Waiting until the child is gone ensures that it cannot write between the checks below.
        // Its file stays for the next trial, which must cope with whatever the kill left beside
        // it.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        const std::string bytes = read(p);
        ASSERT_TRUE(json::accept(bytes)) << "trial " << trial << ": " << bytes.substr(0, 200);
        const json version = json::parse(bytes);
        // Exactly what one apply wrote, never a mix or a prefix.
        ASSERT_EQ(version.dump(2), bytes) << "trial " << trial;
        ASSERT_EQ(version["other"], "kept");
        // Before the first completed write the value is -1, so only the type is checked.
        ASSERT_TRUE(version["mcpServers"]["kv"]["v"].is_number_integer());
    }
}

TEST_F(ConnectFiles, ApplyRecipeInOrderStopsAtFirstFailure) {
    connect::ConnectRecipe recipe{"p", "kv", kEntry, {}, ""};
    // The middle target fails on its contents, which are found out only when its turn comes. The
    // first is written by then and stays written; the third is never reached.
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

    // A NUL must not cut the path short: nothing is written at either name.
    recipe.clients[1].config_path = path("two.json") + std::string("\0.json", 6);
    // The appended literal is a NUL and five characters. Passed on as a C string, the path would
    // end at two.json, which exists, so its contents are checked as well.
    r = connect::apply_connect_recipe(recipe);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "path refused: path must not contain control characters");
    EXPECT_EQ(read(path("two.json")), "{ not json");
    EXPECT_FALSE(fs::exists(path("three")));
}

TEST_F(ConnectFiles, ARecipeWithAnyUnsafeTargetWritesNothing) {
    connect::ConnectRecipe recipe{"p", "kv", kEntry, {}, ""};
    // Only the second target is made unsafe, or the shared entry. An empty directory afterwards
    // shows that names and depth are checked for the whole recipe before the harmless first target
    // is written.
    recipe.clients = {target("one", path("one/mcp.json")), target("two", path("two.json")),
                      target("three", path("three.json"), "ini")};
    const struct {
        const char* name;
        std::function<void(connect::ConnectRecipe&)> change;
        std::string error;
    } cases[] = {
        {"a later merge key with a control character",
         [](auto& r) { r.clients[1].merge_key = "mcp\nServers"; },
         "invalid recipe: merge_key must be a plain member name"},
        {"a later empty server name", [](auto& r) { r.clients[1].server_name = ""; },
         "invalid recipe: merge_key and server_name required"},
        {"an entry too deep for the file",
         [](auto& r) {
             // The empty object is level 1 and the loop wraps it 126 times, giving 127 levels. The
             // root and the section add two more, so the file would reach 129, one past the limit.
             json deep = json::object();
             for (int i = 1; i < 127; ++i)
                 deep = json{{"x", std::move(deep)}};
             r.entry = std::move(deep);
         },
         "invalid recipe: the entry would nest the file deeper than 128 levels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bad = recipe;
        c.change(bad);
        auto r = connect::apply_connect_recipe(bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), c.error);
        EXPECT_EQ(listing(dir_), std::vector<std::string>{});
    }
    // A skipped target's names are never used, so they are not judged.
    recipe.clients[2].merge_key = "";
    auto r = connect::apply_connect_recipe(recipe);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ((*r)[2].status, "skipped");
}

TEST_F(ConnectFiles, ApplyRecipeSkipsOtherFormatsAndIsIdempotent) {
    connect::ConnectRecipe recipe{"p", "kv", kEntry, {}, ""};
    recipe.clients = {target("ini", " ~/x.ini ", "ini"), target("none", "y", ""),
                      target("json", " " + path("c/mcp.json") + " ")};
    auto first = connect::apply_connect_recipe(recipe);
    ASSERT_TRUE(first) << first.error().to_string();
    // A skipped target reports its path untouched, spaces included, since it is never validated;
    // the written one reports the trimmed path. The empty format leaves two spaces in its text.
    const std::vector<connect::ConnectApplyResult> expected = {
        {"ini", " ~/x.ini ", "skipped", "format ini not supported by Desktop yet"},
        {"none", "y", "skipped", "format  not supported by Desktop yet"},
        {"json", path("c/mcp.json"), "written", std::nullopt},
    };
    EXPECT_EQ(*first, expected);

    auto second = connect::apply_connect_recipe(recipe);
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)[2].status, "already_registered");

    // The client list is empty, so the entry's type is checked even when there is nothing to
    // write.
    for (const json& entry : {json::array(), json("x"), json(nullptr)}) {
        connect::ConnectRecipe bad{"p", "kv", entry, {}, ""};
        auto r = connect::apply_connect_recipe(bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), "invalid recipe: recipe.entry must be a JSON object");
    }
}

TEST(ConnectFetch, GetsRecipeWithUserToken) {
    kestrovan::testing::FakeTransport transport;
    // The answers are queued and used up one per request: the first is a complete recipe, the
    // second is valid JSON that lacks required members.
    transport.answer(200, R"({"profile_id":"p","server_name":"kv","entry":{"url":"u"}})")
        .answer(200, R"({"profile_id":"p"})");
    // The base address ends in a slash, and the request address below must not contain it twice.
    http::DesktopClient client("https://broker.test/", transport);
    auto recipe = connect::connect_recipe(client, "user-tok");
    ASSERT_TRUE(recipe);
    EXPECT_EQ(recipe->entry, json({{"url", "u"}}));
    ASSERT_EQ(transport.requests.size(), 1u);
    EXPECT_EQ(transport.requests[0].method, "GET");
    EXPECT_EQ(transport.requests[0].url, "https://broker.test/v1/user/connect/recipe");
    EXPECT_EQ(transport.requests[0].bearer, "user-tok");

    // Uses the second queued answer. The request itself succeeds, so the failure is reported as a
    // decoding error with the text from the recipe decoder.
    auto bad = connect::connect_recipe(client, "user-tok");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(), "decode: missing field `server_name`");
}
