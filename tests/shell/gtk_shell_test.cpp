// The desktop shell's decisions that need no display: which addresses are
// the app's own pages (the only ones that reach the core) and which may go
// to the default browser.
#include "desktop_notifications.hpp"
#include "desktop_session.hpp"
#include "gtk_shell.hpp"
#include "reload_guard.hpp"
#include "sni_tray.hpp"

#include <cstdlib>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <optional>
#include <unistd.h>
#include <webkit2/webkit2.h>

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

TEST(GtkShell, APageOutsideTheAppIsRefusedBeforeItsMessageIsRead) {
    const std::string refused = "refused: not an application page";
    const char* call = R"({"cmd":"load_session","args":{}})";
    struct Case {
        const char* page;
        const char* json;
        std::optional<std::string> error; // none: the call is read
    };
    const std::vector<Case> cases = {
        {"kestrovan://app/index.html", call, std::nullopt},
        {"https://evil.example/", call, refused},
        {"kestrovan://app.evil.example/", call, refused},
        {"about:blank", call, refused},
        {nullptr, call, refused},
        // A foreign page learns nothing about its envelope.
        {"https://evil.example/", "not json", refused},
        {"https://evil.example/", nullptr, refused},
    };
    for (const auto& c : cases) {
        const std::string page = c.page ? c.page : "(none)";
        auto read = read_page_call(c.page, c.json);
        if (c.error) {
            ASSERT_FALSE(read) << page;
            EXPECT_EQ(read.error(), *c.error) << page;
        } else {
            ASSERT_TRUE(read) << page << ": " << read.error();
            EXPECT_EQ(read->cmd, "load_session");
        }
    }
    // An app page with a broken envelope gets the envelope's own error.
    auto broken = read_page_call("kestrovan://app/", "not json");
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error(), refused);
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

TEST(GtkShell, TheBrowserGetsOnlyHttpsAndLoopbackAddresses) {
    // An empty desktop database: no browser is registered, so nothing is
    // launched and the system's own message comes back.
    char dir[] = "/tmp/kestrovan-no-browser-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    for (const char* name :
         {"XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS"}) {
        const char* old = g_getenv(name);
        saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        g_setenv(name, dir, TRUE);
    }
    const std::string refused = "only https:// and loopback http:// addresses are opened";
    for (const char* url :
         {"http://broker.example/oauth/authorize", "file:///etc/passwd", "javascript:alert(1)"}) {
        auto opened = open_in_browser(url);
        ASSERT_FALSE(opened) << url;
        EXPECT_EQ(opened.error(), refused) << url;
    }
    for (const char* url : {"https://broker.example/oauth/authorize", "http://127.0.0.1:9/x"}) {
        auto opened = open_in_browser(url);
        ASSERT_FALSE(opened) << url;
        EXPECT_NE(opened.error(), refused) << url;
        EXPECT_EQ(opened.error().find("browser"), std::string::npos)
            << "the caller names the step: " << opened.error();
    }
    for (const auto& [name, value] : saved) {
        if (value) {
            g_setenv(name.c_str(), value->c_str(), TRUE);
        } else {
            g_unsetenv(name.c_str());
        }
    }
    rmdir(dir);
}

TEST(SniTray, AGlyphThatDoesNotDecodeFallsBackToTheDefaultIcon) {
    gtk_window_set_default_icon_name("kestrovan-desktop");
    // A 1x1 RGBA PNG.
    static const unsigned char png[] =
        "\x89\x50\x4E\x47\x0D\x0A\x1A\x0A\x00\x00\x00\x0D\x49\x48\x44\x52\x00\x00\x00\x01"
        "\x00\x00\x00\x01\x08\x06\x00\x00\x00\x1F\x15\xC4\x89\x00\x00\x00\x0D\x49\x44\x41"
        "\x54\x78\x9C\x63\x60\x60\x60\xF8\x0F\x00\x01\x04\x01\x00\x5F\xE5\xC3\x4B\x00\x00"
        "\x00\x00\x49\x45\x4E\x44\xAE\x42\x60\x82";
    static const unsigned char garbage[] = "not a PNG";
    const std::span<const unsigned char> whole(png, sizeof png - 1);
    EXPECT_EQ(tray_icon_name({whole}), "") << "the decoded glyph is shown";
    EXPECT_EQ(tray_icon_name({std::span<const unsigned char>(garbage, sizeof garbage - 1)}),
              "kestrovan-desktop");
    EXPECT_EQ(tray_icon_name({whole.first(40)}), "kestrovan-desktop") << "a cut PNG";
    EXPECT_EQ(tray_icon_name({{}}), "kestrovan-desktop");
}

TEST(ReloadGuard, AtMostThreeAutomaticReloadsAMinute) {
    using namespace std::chrono_literals;
    ReloadGuard guard;
    const auto t0 = ReloadGuard::Clock::time_point{} + 1h;
    const std::vector<std::pair<std::chrono::milliseconds, bool>> crashes = {
        {0ms, true},       {100ms, true},    {200ms, true}, // three quick reloads
        {300ms, false},    {59s, false},                    // then the error page
        {60s, true},                                        // the first fell out of the minute
        {60'050ms, false}, {60'100ms, true},                // and then the second
        {60'150ms, false}, {60'200ms, true}, {60'250ms, false}, {10min, true},
    };
    for (const auto& [at, allowed] : crashes) {
        EXPECT_EQ(guard.allow(t0 + at), allowed) << at.count() << " ms";
    }
}

TEST(ReloadGuard, TheErrorPageReloadsTheAppPageWithoutScript) {
    const std::string page = crashed_page_html("kestrovan://app/index.html?a=1&b=\"2\"");
    EXPECT_NE(
        page.find(
            R"(<form method="get" action="kestrovan://app/index.html?a=1&amp;b=&quot;2&quot;">)"
            R"(<button type="submit">Reload</button></form>)"),
        std::string::npos)
        << page;
    EXPECT_EQ(page.find("<script"), std::string::npos);
}

TEST(GtkShell, DeveloperExtrasTurnedOnAreTurnedOffAgain) {
    // WebKit's settings read GTK's, which need a display; the desktop suite
    // checks the same in the running app on every run.
    if (!gtk_init_check(nullptr, nullptr))
        GTEST_SKIP() << "no display";
    WebKitSettings* settings = webkit_settings_new();
    keep_developer_extras_off(settings);
    EXPECT_FALSE(webkit_settings_get_enable_developer_extras(settings));
    // As GtkInspector's property editor or a script through GObject sets it.
    g_object_set(settings, "enable-developer-extras", TRUE, nullptr);
    EXPECT_FALSE(webkit_settings_get_enable_developer_extras(settings));
    webkit_settings_set_enable_developer_extras(settings, TRUE);
    EXPECT_FALSE(webkit_settings_get_enable_developer_extras(settings));
    g_object_unref(settings);
}

TEST(GtkShell, MenuLabelsShowUnderscoresAsTyped) {
    EXPECT_EQ(escape_menu_label("[WRITE] mail · send_message"), "[WRITE] mail · send__message");
    EXPECT_EQ(escape_menu_label("__"), "____");
    EXPECT_EQ(escape_menu_label("Quit"), "Quit");
}

TEST(GtkShell, LayerShellThenAnXDisplayUnlessTheUserChoseABackend) {
    struct Case {
        const char* session;
        SessionFacts facts;
        DisplayPlan plan;
    };
    constexpr bool wl = true;
    constexpr bool layer = true;
    const std::vector<Case> cases = {
        // GNOME: the main window on Wayland, where no X client reads its keys
        // or presses its buttons; the toast alone on the X display.
        {"GNOME with XWayland", {nullptr, ":0", wl, false}, {"wayland,x11", ":0"}},
        {"an X11 session", {nullptr, ":0", false, false}, {"x11,*", std::nullopt}},
        {"sway or KDE with XWayland", {nullptr, ":0", wl, layer}, {"wayland,*", {}}},
        {"Wayland only, with layer-shell", {nullptr, nullptr, wl, layer}, {"wayland,*", {}}},
        {"Wayland only: GDK's own order", {nullptr, nullptr, wl, false}, {}},
        {"an empty DISPLAY", {nullptr, "", wl, false}, {}},
        {"the user chose Wayland", {"wayland", ":0", wl, false}, {}},
        {"the user chose X11", {"x11", ":0", wl, layer}, {}},
        {"the user chose X11 on GNOME", {"x11", ":0", wl, false}, {}},
        {"an empty GDK_BACKEND on GNOME", {"", ":0", wl, false}, {"wayland,x11", ":0"}},
        {"an empty GDK_BACKEND on X11", {"", ":0", false, false}, {"x11,*", std::nullopt}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(plan_displays(c.facts), c.plan) << c.session;
    }
}

// Where the toast goes in each kind of session, by the display GDK opened.
TEST(GtkShell, TheToastNeedsAnXWindowOrALayerSurface) {
    struct Case {
        const char* session;
        DisplayKind display;
        bool layer_shell;
        ToastSurface surface;
    };
    const std::vector<Case> cases = {
        {"X11, or GNOME with XWayland", DisplayKind::X11, false, ToastSurface::PlacedWindow},
        {"sway or KDE", DisplayKind::Wayland, true, ToastSurface::LayerSurface},
        // GNOME without XWayland, or GDK_BACKEND=wayland forced on GNOME: an
        // ordinary Wayland window would be cascaded, not kept above, and
        // focused, so no window; the desktop notification stands in.
        {"GNOME on Wayland only", DisplayKind::Wayland, false, ToastSurface::NotificationOnly},
        {"GDK_BACKEND=x11 on sway", DisplayKind::X11, false, ToastSurface::PlacedWindow},
        {"another GDK backend", DisplayKind::Other, false, ToastSurface::PlacedWindow},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(toast_surface(c.display, c.layer_shell), c.surface) << c.session;
    }
}

} // namespace
