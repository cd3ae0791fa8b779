// Start at login: the desktop entry written to and removed from the autostart
// folder, and the state read back from the file.
#include "fakes.hpp"
#include "kestrovan/app/autostart.hpp"
#include "state.hpp"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>

namespace kestrovan::app {
namespace {

namespace fs = std::filesystem;

// Checks how a program path is quoted for a desktop entry's Exec key, then drives autostart_get
// and autostart_set against real files. The fixture builds a scratch tree beside the test binary,
// named by process id, and use() points the app's autostart state at it. Tests call use() again to
// make the app appear to run from another path, and the next autostart_set accepts or refuses that
// path. Results are read both from the command's reply and from what is left in the autostart
// folder.
TEST(Autostart, ExecQuotesWhatTheDesktopEntryFormatWouldReadOtherwise) {
    // Two layers of escaping apply: the entry's string value is unescaped first, then the Exec
    // quoting is read. So a quote mark in a path needs two backslashes before it in the file, and
    // one backslash in a path becomes four. A percent sign is doubled because a single one starts
    // a field code.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/usr/bin/kestrovan-desktop", "/usr/bin/kestrovan-desktop"},
        {"/opt/Kestrovan 2/bin/app", "\"/opt/Kestrovan 2/bin/app\""},
        {"/a/b\"c", "\"/a/b\\\\\"c\""},
        {"/a/$HOME/`x`", "\"/a/\\\\$HOME/\\\\`x\\\\`\""},
        {"/a\\b", "\"/a\\\\\\\\b\""},
        {"/a/100%", "\"/a/100%%\""},
        // A line break would end the key and start another line of the entry.
        {"/a\nX-Evil=1\tb\rc", "\"/a\\nX-Evil=1\\tb\\rc\""},
    };
    for (const auto& [program, exec] : cases) {
        EXPECT_EQ(desktop_exec_argument(program), exec) << program;
    }
}

struct AutostartCommands : ::testing::Test {
    // A copy of the app where only the user may change it: beside the test
    // program in the build tree (the temporary folder is open to all users).
    fs::path root = fs::read_symlink("/proc/self/exe").parent_path() /
                    ("kestrovan-autostart-" + std::to_string(getpid()));
    // SetUp does not create this folder, so the first switch-on has to make it together with its
    // parent.
    fs::path folder = root / "config" / "autostart";
    // The space in the folder name makes the path one that must be quoted in Exec.
    fs::path program = root / "Kestrovan Desktop" / "kestrovan-desktop";
    testing::AppFixture f;
    void SetUp() override {
        fs::create_directories(program.parent_path());
        // Modes are set outright because those of new folders and files depend on the umask, and a
        // loose one would make the check below refuse the program.
        fs::permissions(root, fs::perms(0755));
        fs::permissions(program.parent_path(), fs::perms(0755));
        std::ofstream(program) << "#!/bin/sh\n";
        fs::permissions(program, fs::perms(0755));
        // The folders above root are outside the test's control. Skipping here keeps the test body
        // from running, while TearDown still clears the tree.
        if (auto safe = check_autostart_program(program.string()); !safe) {
            GTEST_SKIP() << "the build tree lies where others may write: " << safe.error();
        }
        use(program.string());
    }
    void TearDown() override { fs::remove_all(root); }
    // Swaps the whole Autostart object but leaves the folder's files alone. A bad path is accepted
    // here and refused later by autostart_set.
    void use(const std::string& path) { f.app->state().autostart = Autostart(folder, path); }
    bool shown() { return f.call("autostart_get").value().at("enabled").get<bool>(); }
    // A missing entry gives an empty string, since nothing can be read from a file that did not
    // open.
    std::string entry_text() {
        std::stringstream text;
        text << std::ifstream(folder / "ca.kestrovan.Desktop.desktop").rdbuf();
        return text.str();
    }
};

TEST_F(AutostartCommands, TheSwitchWritesAValidEntryAndRemovesIt) {
    const fs::path entry = folder / "ca.kestrovan.Desktop.desktop";
    EXPECT_FALSE(shown());
    ASSERT_EQ(f.call("autostart_set", {{"enabled", true}}).value().dump(), R"({"enabled":true})");
    ASSERT_TRUE(fs::is_regular_file(entry));
    const std::string text = entry_text();
    // The line breaks on both sides pin a whole line, so extra arguments or a prefix would fail
    // the search.
    EXPECT_NE(text.find("\nExec=\"" + program.string() + "\" --autostart\n"), std::string::npos)
        << text;
    // A copy started by its full path gets no TryExec line; the installed app does, as a later
    // test shows.
    EXPECT_EQ(text.find("TryExec="), std::string::npos) << text;
    EXPECT_NE(text.find("\nX-GNOME-Autostart-enabled=true\n"), std::string::npos);
    EXPECT_TRUE(shown());
    if (std::system("command -v desktop-file-validate >/dev/null") == 0) {
        // The single quotes keep the shell from splitting a build path that has spaces.
        EXPECT_EQ(std::system(("desktop-file-validate '" + entry.string() + "'").c_str()), 0);
    } else {
        ADD_FAILURE() << "desktop-file-validate is not installed (desktop-file-utils)";
    }
    // Switched on again: still one entry, nothing left beside it.
    ASSERT_TRUE(f.call("autostart_set", {{"enabled", true}}));
    // Counts everything in the folder, so a leftover temporary file would make it 2.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

    // Removed by hand: the switch shows it off.
    fs::remove(entry);
    // The state comes from the file itself, not from the last value set.
    EXPECT_FALSE(shown());
    ASSERT_TRUE(f.call("autostart_set", {{"enabled", true}}));
    ASSERT_EQ(f.call("autostart_set", {{"enabled", false}}).value().dump(), R"({"enabled":false})");
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_TRUE(f.call("autostart_set", {{"enabled", false}})) << "off twice is fine";
}

TEST_F(AutostartCommands, AFolderThatCannotBeMadeIsTheError) {
    // The parent must exist first, or the plain file that blocks the folder could not be created.
    fs::create_directories(folder.parent_path());
    std::ofstream(folder) << "a file where the folder should be";
    auto r = f.call("autostart_set", {{"enabled", true}});
    ASSERT_FALSE(r);
    // Just the start is compared, because the system's own reason may follow.
    EXPECT_TRUE(r.error().starts_with("cannot create " + folder.string())) << r.error();
}

TEST_F(AutostartCommands, TheInstalledAppStartsByNameAndOnlyWhileInstalled) {
    for (const char* installed :
         {"/usr/bin/kestrovan-desktop", "/usr/local/bin/kestrovan-desktop"}) {
        // Neither path is created by the test, so the switch must work without finding a program
        // there. The second round replaces the entry of the first.
        use(installed);
        ASSERT_TRUE(f.call("autostart_set", {{"enabled", true}})) << installed;
        const std::string text = entry_text();
        EXPECT_NE(text.find("\nTryExec=kestrovan-desktop\nExec=kestrovan-desktop --autostart\n"),
                  std::string::npos)
            << text;
        if (std::system("command -v desktop-file-validate >/dev/null") == 0) {
            const auto entry = folder / "ca.kestrovan.Desktop.desktop";
            EXPECT_EQ(std::system(("desktop-file-validate '" + entry.string() + "'").c_str()), 0);
        }
    }
}

TEST_F(AutostartCommands, ACopyThatOthersCouldReplaceOrThatIsGoneIsNotStartedAtLogin) {
    // Folders and files that another user could swap for a program of
    // their own, which would then run as this user at every login.
    const fs::path open_folder = root / "shared";
    fs::create_directories(open_folder);
    std::ofstream(open_folder / "kestrovan-desktop") << "#!/bin/sh\n";
    fs::permissions(open_folder, fs::perms(0777));
    const fs::path open_file = root / "open-file";
    std::ofstream(open_file) << "#!/bin/sh\n";
    // The group may not write here but others may, so the file's own mode is refused even though
    // its folder is fine.
    fs::permissions(open_file, fs::perms(0757));
    const bool as_root = geteuid() == 0;
    const fs::path theirs = root / "theirs";
    fs::create_directories(theirs);
    std::ofstream(theirs / "kestrovan-desktop") << "#!/bin/sh\n";
    const fs::path their_file = root / "their-file";
    std::ofstream(their_file) << "#!/bin/sh\n";
    if (as_root) {
        ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
        ASSERT_EQ(chown(their_file.c_str(), 65534, 65534), 0);
    }
    struct Case {
        std::string program;
        std::string reason;
        bool needs_root = false;
    };
    // The two control character cases name files that do not exist, yet expect the control
    // character reason, so that check has to come before the one for a missing file. The "
    // (deleted)" ending is what Linux adds to /proc/self/exe once the running file is gone.
    const std::vector<Case> cases = {
        {(open_folder / "kestrovan-desktop").string(),
         open_folder.string() + " may be changed by every user"},
        {open_file.string(), open_file.string() + " may be changed by every user"},
        {(theirs / "kestrovan-desktop").string(), theirs.string() + " belongs to another user",
         true},
        {their_file.string(), their_file.string() + " belongs to another user", true},
        {program.string() + " (deleted)", "it was removed or replaced since it started"},
        {(root / "gone" / "kestrovan-desktop").string(),
         (root / "gone" / "kestrovan-desktop").string() + " is not there"},
        {program.string() + "\nX-Evil=1", "its path has control characters"},
        {root.string() + "/a\x1b[2Jb", "its path has control characters"},
    };
    for (const auto& c : cases) {
        if (c.needs_root && !as_root) {
            continue; // only root can give a folder to another user
        }
        use(c.program);
        auto r = f.call("autostart_set", {{"enabled", true}});
        ASSERT_FALSE(r) << c.program;
        EXPECT_EQ(r.error(), "cannot start at login from this copy of the app: " + c.reason);
        // A refusal must come before anything is written: no entry and no half-made .new file.
        EXPECT_FALSE(shown()) << c.program;
        EXPECT_FALSE(fs::exists(folder / "ca.kestrovan.Desktop.desktop.new")) << c.program;
    }
}

TEST_F(AutostartCommands, AFileOrLinkPlacedWhereTheEntryIsWrittenIsNotWrittenThrough) {
    // Another file of the user's, and a link to it where the new entry is
    // first written: the entry must be a new file of its own.
    const fs::path victim = root / "victim";
    std::ofstream(victim) << "mine\n";
    fs::create_directories(folder);
    fs::create_symlink(victim, folder / "ca.kestrovan.Desktop.desktop.new");
    ASSERT_TRUE(f.call("autostart_set", {{"enabled", true}}));
    std::stringstream kept;
    kept << std::ifstream(victim).rdbuf();
    EXPECT_EQ(kept.str(), "mine\n");
    const auto entry = folder / "ca.kestrovan.Desktop.desktop";
    // symlink_status does not follow links, so an entry that was itself a link to a regular file
    // would fail here.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(entry)));
    EXPECT_NE(entry_text().find("\nExec="), std::string::npos);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

} // namespace
} // namespace kestrovan::app
