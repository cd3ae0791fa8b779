/*
 * Checks how request paths are resolved to UI files, from a folder on disk and from the assets
 * built into the program. The path tests pass raw request targets in and expect a relative path,
 * file content, or nullopt for input that would leave the folder. The embedded tests combine the
 * ui_assets() list with find_ui_asset lookups, so the two have to agree. The tests share no state.
 */
#include "kestrovan/platform/webui.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <unistd.h>

namespace {

using kestrovan::platform::ui_relative_path;

TEST(UiPaths, RequestPathsMapInsideTheUiFolderOnly) {
    // The explicit length 4 keeps the NUL and the "b" in the last input; built from the literal
    // alone, the string would end at "/a". In "/assets/../../secret" the first ".." only returns
    // to the folder, the second leaves it.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"/", "index.html"},
        {"", "index.html"},
        {"/?token=abc&window=approval-toast", "index.html"},
        {"/assets/index-1a2b.js", "assets/index-1a2b.js"},
        {"//assets/./app.css#x", "assets/app.css"},
        {"/../etc/passwd", std::nullopt},
        {"/assets/../../secret", std::nullopt},
        {"/assets\\..\\x", std::nullopt},
        {std::string("/a\0b", 4), std::nullopt},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(ui_relative_path(input), expected) << input;
    }
}

TEST(UiPaths, FilesFromAUiFolderStayInsideIt) {
    namespace fs = std::filesystem;
    auto root = fs::temp_directory_path() / ("kestrovan-ui-dir-" + std::to_string(getpid()));
    // Clears what an earlier run with the same process id may have left: create_symlink below
    // throws when the link already exists.
    fs::remove_all(root);
    fs::create_directories(root / "ui" / "assets");
    std::ofstream(root / "ui" / "index.html") << "<html>";
    std::ofstream(root / "ui" / "assets" / "app.js") << "app";
    std::ofstream(root / "outside.txt") << "secret";
    // The link's own path lies inside the folder and its target outside, so a check of the request
    // text alone would let it through.
    fs::create_symlink(root / "outside.txt", root / "ui" / "assets" / "link.txt");

    using kestrovan::platform::read_ui_file;
    EXPECT_EQ(read_ui_file(root / "ui", "/"), "<html>");
    EXPECT_EQ(read_ui_file(root / "ui", "/assets/app.js?v=1"), "app");
    EXPECT_EQ(read_ui_file(root / "ui", "/../outside.txt"), std::nullopt);
    EXPECT_EQ(read_ui_file(root / "ui", "/assets/link.txt"), std::nullopt);
    EXPECT_EQ(read_ui_file(root / "ui", "/assets"), std::nullopt);
    EXPECT_EQ(read_ui_file(root / "ui", "/missing.js"), std::nullopt);
    fs::remove_all(root);
}

TEST(UiPaths, TheEmbeddedUiHasItsPageWithTheRightType) {
    auto page = kestrovan::platform::find_ui_asset("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->mime, "text/html; charset=utf-8");
    EXPECT_FALSE(page->bytes.empty());
    EXPECT_FALSE(kestrovan::platform::find_ui_asset("/no-such-file.js"));
}

TEST(UiPaths, TheEmbeddedUiHasEveryChunkItsScriptsImport) {
    if (kestrovan::platform::ui_assets_origin() != "ui/dist") {
        GTEST_SKIP() << "the fallback page is embedded";
    }
    // The scripts import each other by names relative to their folder: the
    // account screens, drawers and dialogs, and the QR library load on demand.
    const std::regex chunk_name(R"re("\./([A-Za-z0-9_-]+\.js)")re");
    std::set<std::string> imported;
    for (const auto& asset : kestrovan::platform::ui_assets()) {
        if (!asset.path.starts_with("assets/") || !asset.path.ends_with(".js")) {
            continue;
        }
        const std::string text(asset.bytes.begin(), asset.bytes.end());
        for (std::sregex_iterator it(text.begin(), text.end(), chunk_name), end; it != end; ++it) {
            // Group 1 is the bare file name, so "./qr-1a.js" becomes "/assets/qr-1a.js", the form
            // find_ui_asset takes.
            imported.insert("/assets/" + (*it)[1].str());
        }
    }
    // Without this lower bound, a pattern that matched nothing would leave the loop below empty
    // and the test would pass.
    EXPECT_GE(imported.size(), 2u) << "the on-demand screens and the QR library";
    for (const auto& path : imported) {
        auto script = kestrovan::platform::find_ui_asset(path);
        ASSERT_TRUE(script) << path;
        EXPECT_EQ(script->mime, "text/javascript; charset=utf-8") << path;
        EXPECT_FALSE(script->bytes.empty()) << path;
    }
}

TEST(UiPaths, TheEmbeddedUiNamesNeitherTheMacNorItsSignIn) {
    // Whole words only: a library may well contain "Machine" or "Hellos".
    const std::regex other_system(R"(\b(Mac|Touch ID|Hello)\b)");
    for (const auto& asset : kestrovan::platform::ui_assets()) {
        if (!asset.path.ends_with(".js") && !asset.path.ends_with(".html")) {
            continue;
        }
        const std::string text(asset.bytes.begin(), asset.bytes.end());
        std::smatch found;
        if (std::regex_search(text, found, other_system)) {
            const auto at = static_cast<std::size_t>(found.position(0));
            // Shows up to 100 characters around the first hit: a match at 300 prints from 260, one
            // at 10 prints from 0, as the unsigned subtraction would wrap.
            ADD_FAILURE() << asset.path << ": ..." << text.substr(at > 40 ? at - 40 : 0, 100)
                          << "...";
        }
    }
}

} // namespace
