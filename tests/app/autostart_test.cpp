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

TEST(Autostart, ExecQuotesWhatTheDesktopEntryFormatWouldReadOtherwise) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/usr/bin/kestrovan-desktop", "/usr/bin/kestrovan-desktop"},
        {"/opt/Kestrovan 2/bin/app", "\"/opt/Kestrovan 2/bin/app\""},
        {"/a/b\"c", "\"/a/b\\\\\"c\""},
        {"/a/$HOME/`x`", "\"/a/\\\\$HOME/\\\\`x\\\\`\""},
        {"/a\\b", "\"/a\\\\\\\\b\""},
        {"/a/100%", "\"/a/100%%\""},
    };
    for (const auto& [program, exec] : cases) {
        EXPECT_EQ(desktop_exec_argument(program), exec) << program;
    }
}

struct AutostartCommands : ::testing::Test {
    fs::path folder = fs::temp_directory_path() /
                      ("kestrovan-autostart-" + std::to_string(getpid())) / "autostart";
    testing::AppFixture f;
    void SetUp() override {
        f.app->state().autostart = Autostart(folder, "/opt/Kestrovan Desktop/kestrovan-desktop");
    }
    void TearDown() override { fs::remove_all(folder.parent_path()); }
    bool shown() { return f.call("autostart_get").value().at("enabled").get<bool>(); }
};

TEST_F(AutostartCommands, TheSwitchWritesAValidEntryAndRemovesIt) {
    const fs::path entry = folder / "ca.kestrovan.Desktop.desktop";
    EXPECT_FALSE(shown());
    ASSERT_EQ(f.call("autostart_set", {{"enabled", true}}).value().dump(), R"({"enabled":true})");
    ASSERT_TRUE(fs::is_regular_file(entry));
    std::stringstream text;
    text << std::ifstream(entry).rdbuf();
    EXPECT_NE(text.str().find("\nExec=\"/opt/Kestrovan Desktop/kestrovan-desktop\" --autostart\n"),
              std::string::npos)
        << text.str();
    EXPECT_NE(text.str().find("\nX-GNOME-Autostart-enabled=true\n"), std::string::npos);
    EXPECT_TRUE(shown());
    if (std::system("command -v desktop-file-validate >/dev/null") == 0) {
        EXPECT_EQ(std::system(("desktop-file-validate '" + entry.string() + "'").c_str()), 0);
    } else {
        ADD_FAILURE() << "desktop-file-validate is not installed (desktop-file-utils)";
    }
    // Switched on again: still one entry, nothing left beside it.
    ASSERT_TRUE(f.call("autostart_set", {{"enabled", true}}));
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

    // Removed by hand: the switch shows it off.
    fs::remove(entry);
    EXPECT_FALSE(shown());
    ASSERT_TRUE(f.call("autostart_set", {{"enabled", true}}));
    ASSERT_EQ(f.call("autostart_set", {{"enabled", false}}).value().dump(), R"({"enabled":false})");
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_TRUE(f.call("autostart_set", {{"enabled", false}})) << "off twice is fine";
}

TEST_F(AutostartCommands, AFolderThatCannotBeMadeIsTheError) {
    fs::create_directories(folder.parent_path());
    std::ofstream(folder) << "a file where the folder should be";
    auto r = f.call("autostart_set", {{"enabled", true}});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("cannot create " + folder.string())) << r.error();
}

} // namespace
} // namespace kestrovan::app
