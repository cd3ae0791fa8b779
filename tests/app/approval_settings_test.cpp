// The approval settings the core keeps in a file of its own: what a file
// gives, what the settings ask of each request, and the commands that read
// and change them.
#include "approval_settings.hpp"
#include "fakes.hpp"
#include "state.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrovan::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A folder of its own for each test, removed afterwards.
struct SettingsFolder {
    fs::path dir;
    SettingsFolder() {
        static int counter = 0;
        // The process id keeps test runs going on at the same time apart, and the counter keeps
        // folders within one run apart.
        dir = fs::temp_directory_path() /
              ("kv-settings-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
        // Clears what an earlier run with the same process id may have left. The folder is not
        // created here, so a test that never calls write() starts with no file and no parent
        // folder.
        fs::remove_all(dir);
    }
    ~SettingsFolder() {
        std::error_code ec;
        // The error_code form reports failure without throwing a filesystem error, which would end
        // the program if it left a destructor.
        fs::remove_all(dir, ec);
    }
    fs::path file() const { return dir / "kestrovan-desktop" / "settings.json"; }
    void write(const std::string& text) const {
        fs::create_directories(file().parent_path());
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the text is on disk before the settings read it.
        std::ofstream(file()) << text;
    }
    std::string read() const {
        std::ifstream in(file());
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

TEST(ApprovalSettingsFile, WhatAFileGives) {
    struct Case {
        const char* name;
        std::optional<std::string> text; // none: no file
        ApprovalPreferences prefs;
        // True only when the file was accepted as a whole; a file with one bad value counts as not
        // stored.
        bool stored;
        bool problem;
    };
    const ApprovalPreferences defaults;
    // The rows that set a single key show the defaults, "confirm" and "never". The last row shows
    // that a file is taken or dropped whole: its valid "biometric" is lost along with the unknown
    // "sometimes".
    const std::vector<Case> cases = {
        {"no file", std::nullopt, defaults, false, false},
        {"both set",
         R"({"approval_method":"biometric","system_authentication":"every_approval"})",
         {"biometric", "every_approval"},
         true,
         false},
        {"one set, the other default",
         R"({"approval_method":"simple"})",
         {"simple", "never"},
         true,
         false},
        {"other keys are left alone",
         R"({"system_authentication":"not_read_only","x":1})",
         {"confirm", "not_read_only"},
         true,
         false},
        {"not JSON", "{approval_method: simple", defaults, false, true},
        {"not an object", R"(["simple"])", defaults, false, true},
        {"an unknown method", R"({"approval_method":"none"})", defaults, false, true},
        {"a method of another type", R"({"approval_method":1})", defaults, false, true},
        {"an unknown system setting, a known method",
         R"({"approval_method":"biometric","system_authentication":"sometimes"})", defaults, false,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SettingsFolder folder;
        if (c.text)
            folder.write(*c.text);
        ApprovalSettings settings(folder.file());
        // cached() does not read the file, so it gives the defaults here even in rows whose file
        // says otherwise.
        EXPECT_EQ(settings.cached(), defaults) << "read before it was asked for";
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(settings.load(), c.prefs);
        // The second load stays inside the capture, so a problem reported again would show up as
        // extra output below.
        EXPECT_EQ(settings.load(), c.prefs);
        EXPECT_EQ(settings.stored(), c.stored);
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(settings.problem().empty(), !c.problem) << settings.problem();
        // A malformed file is told once, and stays as it was.
        if (c.problem) {
            EXPECT_NE(said.find(folder.file().string()), std::string::npos) << said;
            // The first newline must also be the last character, which means exactly one line.
            // Empty output would pass this check, since size() - 1 wraps round to npos; the search
            // for the path above rules that out.
            EXPECT_EQ(said.find('\n'), said.size() - 1) << said;
        } else {
            EXPECT_EQ(said, "");
        }
        if (c.text) {
            // Loading must not repair or rewrite the file, even when it is malformed.
            EXPECT_EQ(folder.read(), *c.text);
        }
        EXPECT_EQ(settings.cached(), c.prefs);
    }
}

TEST(ApprovalSettingsFile, ASettingReplacesTheFileWholeAndPrivate) {
    SettingsFolder folder;
    folder.write("not json");
    ApprovalSettings settings(folder.file());
    ::testing::internal::CaptureStderr();
    // No load() comes first, so problem() has to read the file by itself to have something to
    // tell.
    ASSERT_FALSE(settings.problem().empty());
    (void)::testing::internal::GetCapturedStderr();

    // Unknown words are refused before anything is written.
    auto refused = settings.set(std::string("none"), std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "unknown approval method: none");
    refused = settings.set(std::nullopt, std::string("always"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "unknown system authentication setting: always");
    // Both refusals leave the malformed text in place, so a bad word never costs the user the
    // file's contents.
    EXPECT_EQ(folder.read(), "not json");

    // Only one setting is given. The other comes from the values in force, here the default
    // "confirm", because the file could not be used.
    auto set = settings.set(std::nullopt, std::string("not_read_only"));
    ASSERT_TRUE(set) << set.error();
    EXPECT_EQ(*set, (ApprovalPreferences{"confirm", "not_read_only"}));
    // A successful write also clears the problem found when the old file was read.
    EXPECT_EQ(settings.problem(), "");
    // Parsed before comparing, so key order and spacing do not matter. Both keys are written
    // although only one was passed.
    EXPECT_EQ(json::parse(folder.read()),
              json({{"approval_method", "confirm"}, {"system_authentication", "not_read_only"}}));
    struct stat st {};
    ASSERT_EQ(::stat(folder.file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(folder.file().parent_path().c_str(), &st), 0);
    // write() made this folder with the ordinary creation mode, so set() has to narrow a folder
    // that already exists, not just create new ones privately.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // No companion file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.file().parent_path()),
                            fs::directory_iterator()),
              1);

    // A fresh reader sees what was written.
    ApprovalSettings again(folder.file());
    EXPECT_EQ(again.load(), *set);
    EXPECT_TRUE(again.stored());
}

TEST(ApprovalSettingsFile, AnUnreadableFileGivesTheDefaultsAndIsNotReplacedByReading) {
    SettingsFolder folder;
    // A folder at the file's path makes reading fail whatever user runs the test, which removing
    // permissions would not do for root.
    fs::create_directories(folder.file()); // a folder where the file should be
    ApprovalSettings settings(folder.file());
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(settings.load(), ApprovalPreferences{});
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(fs::is_directory(folder.file()));
}

TEST(ApprovalSettingsMethod, TheSystemSettingRaisesAndNeverLowers) {
    struct Case {
        std::string method, system_auth;
        std::optional<std::string> risk; // none: a request the core has not seen
        std::string expected;
    };
    // "not_read_only" spares only a risk that reads as "read" once case and outer spaces are
    // ignored, so " READ " stays "simple". An empty or absent risk is not spared and becomes
    // "biometric". The last row shows that being spared does not lower a method that is already
    // "biometric".
    const std::vector<Case> cases = {
        {"confirm", "never", "write", "confirm"},
        {"simple", "never", std::nullopt, "simple"},
        {"biometric", "never", "read", "biometric"},
        {"simple", "not_read_only", "read", "simple"},
        {"simple", "not_read_only", " READ ", "simple"},
        {"simple", "not_read_only", "write", "biometric"},
        {"confirm", "not_read_only", "", "biometric"},
        {"confirm", "not_read_only", std::nullopt, "biometric"},
        {"simple", "every_approval", "read", "biometric"},
        {"biometric", "not_read_only", "read", "biometric"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + "/" + c.system_auth + "/" + c.risk.value_or("unknown"));
        EXPECT_EQ(
            effective_method({c.method, c.system_auth},
                             c.risk ? std::optional<std::string_view>(*c.risk) : std::nullopt),
            c.expected);
    }
}

struct SettingsCommands : ::testing::Test {
    testing::AppFixture f;
    SettingsFolder folder;
    // Points the app at the test's own file before any command runs.
    SettingsCommands() { f.app->state().settings.use_file(folder.file()); }
};

// Changing the settings from the page: whatever can run script there can
// call this, so taking system authentication away asks for it first.
TEST_F(SettingsCommands, TakingSystemAuthenticationAwayAsksForIt) {
    auto got = f.call("approval_settings_get");
    ASSERT_TRUE(got) << got.error();
    // Compares the dumped text, so the order of the keys is checked too.
    EXPECT_EQ(got->dump(),
              R"({"approvalMethod":"confirm","systemAuthentication":"never","stored":false,)"
              R"("problem":""})");

    // The steps share one fixture and run in order, each starting from the settings the step
    // before left.
    struct Step {
        const char* name;
        json args;
        std::optional<LocalPresence::Outcome> answer; // none: no prompt expected
        std::string method, system_auth;              // afterwards
        std::string error;
    };
    // A prompt is due when some request would lose system authentication. From biometric/never to
    // simple/never all of them would, so it asks. Moving to simple/every_approval loses none, so
    // it does not. Going on to simple/not_read_only drops read requests to "simple", so it asks
    // again.
    const std::vector<Step> steps = {
        {"confirm to simple asks nothing",
         {{"approvalMethod", "simple"}},
         std::nullopt,
         "simple",
         "never",
         ""},
        {"raising asks nothing",
         {{"approvalMethod", "biometric"}},
         std::nullopt,
         "biometric",
         "never",
         ""},
        {"lowering refused",
         {{"approvalMethod", "simple"}},
         LocalPresence::Outcome::Denied,
         "biometric",
         "never",
         "biometric_denied"},
        {"lowering to every approval asks nothing",
         {{"approvalMethod", "simple"}, {"systemAuthentication", "every_approval"}},
         std::nullopt,
         "simple",
         "every_approval",
         ""},
        {"narrowing to risky requests asks",
         {{"systemAuthentication", "not_read_only"}},
         LocalPresence::Outcome::Approved,
         "simple",
         "not_read_only",
         ""},
        {"an unknown word",
         {{"approvalMethod", "none"}},
         std::nullopt,
         "simple",
         "not_read_only",
         "unknown approval method: none"},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        const auto prompts_before = f.presence.prompts.size();
        if (s.answer)
            f.presence.answer = *s.answer;
        auto set = f.call("approval_settings_set", s.args);
        // Prompts pile up across the steps, so only the growth during this one is compared.
        EXPECT_EQ(f.presence.prompts.size(), prompts_before + (s.answer ? 1 : 0));
        if (s.error.empty()) {
            ASSERT_TRUE(set) << set.error();
            EXPECT_EQ(set->at("stored"), true);
        } else {
            ASSERT_FALSE(set);
            EXPECT_EQ(set.error(), s.error);
        }
        // A fresh reader checks what reached the disk, not what the app holds in memory.
        ApprovalSettings reread(folder.file());
        const auto prefs = reread.load();
        // Refused steps are compared as well once a file exists: after the denied prompt it must
        // still hold biometric/never.
        if (s.error.empty() || reread.stored()) {
            EXPECT_EQ(prefs, (ApprovalPreferences{s.method, s.system_auth}));
        }
    }
}

} // namespace
} // namespace kestrovan::app
