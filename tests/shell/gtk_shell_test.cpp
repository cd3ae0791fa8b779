// The desktop shell's decisions that need no display: which addresses are
// the app's own pages (the only ones that reach the core) and which may go
// to the default browser.
#include "gtk_shell.hpp"
#include "sni_tray.hpp"

#include <gtest/gtest.h>

namespace {

using namespace kestrovan::platform;

TEST(GtkShell, OnlyTheAppsOwnOriginCountsAsAnAppPage) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"kestrovan://app", true},
        {"kestrovan://app/", true},
        {"kestrovan://app/index.html?x=1#y", true},
        {"kestrovan://app.evil.example/index.html", false},
        {"kestrovan://application/", false},
        {"kestrovan://app@evil.example/", false},
        {"kestrovan://app:80/", false},
        {"https://app/", false},
        {"about:blank", false},
        {"", false},
    };
    for (const auto& [uri, expected] : cases) {
        EXPECT_EQ(is_app_uri(uri), expected) << uri;
    }
}

TEST(GtkShell, OnlyWebMailAndPhoneLinksGoToTheBrowser) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"https://example.com/", true},
        {"HTTP://example.com/", true},
        {"mailto:someone@example.com", true},
        {"tel:+15550100", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"kestrovan://app/", false},
        {"data:text/html,hi", false},
        {"no-scheme", false},
    };
    for (const auto& [uri, expected] : cases) {
        EXPECT_EQ(is_external_uri(uri), expected) << uri;
    }
}

TEST(GtkShell, MenuLabelsShowUnderscoresAsTyped) {
    EXPECT_EQ(escape_menu_label("[WRITE] mail · send_message"), "[WRITE] mail · send__message");
    EXPECT_EQ(escape_menu_label("__"), "____");
    EXPECT_EQ(escape_menu_label("Quit"), "Quit");
}

} // namespace
