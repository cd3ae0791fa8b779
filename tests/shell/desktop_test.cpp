// kestrovan-desktop as a user and a panel see it: the real executable on a
// virtual display and a private session bus (see run-in-session.sh), with a
// small StatusNotifierWatcher of the test's own.
#include "child_process.hpp"
#include "notifications_interface.hpp"
#include "x11_close.hpp"

#include <X11/keysym.h>
#include <arpa/inet.h>
#include <atspi/atspi.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using kestrovan::testing::ChildProcess;

// An upper bound only: waits end as soon as their condition holds, so a passing test does not
// spend it.
constexpr auto kPatience = 90s;
// Lines on the app's stderr that start with this are what reported() and the counts in the tests
// look for.
const std::string kReport = "kestrovan-desktop test: ";

// Runs the test thread's main context until `pred` holds or time runs out.
bool spin_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = kPatience) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // `pred` is tested before the clock, so even a timeout of 0 tests it once.
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        // Handles whatever is waiting on the default context, without blocking. The test's D-Bus
        // objects are served from here, so the app gets answers from them only while the test
        // spins.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

GDBusConnection* session_bus() {
    // One connection for the whole process: the names the fake services own, the signals they send
    // and the requests made through call() share its unique bus name.
    static GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    return bus;
}

// The panel side of the tray protocol, reduced to what the tests need.
class Watcher {
public:
    explicit Watcher(bool host = true) : host_(host) {
        static const char* xml = R"xml(<node>
          <interface name="org.kde.StatusNotifierWatcher">
            <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
            <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
          </interface></node>)xml";
        node_ = g_dbus_node_info_new_for_xml(xml, nullptr);
        static const GDBusInterfaceVTable vtable = {
            &Watcher::on_method, &Watcher::on_property, nullptr, {}};
        // The object is registered before the name is requested, so an app that sees the name
        // appear can call it at once.
        object_id_ = g_dbus_connection_register_object(session_bus(), "/StatusNotifierWatcher",
                                                       node_->interfaces[0], &vtable, this, nullptr,
                                                       nullptr);
        owner_id_ = g_bus_own_name_on_connection(session_bus(), "org.kde.StatusNotifierWatcher",
                                                 G_BUS_NAME_OWNER_FLAGS_NONE, &Watcher::on_acquired,
                                                 nullptr, this, nullptr);
        // The callback that sets owned_ runs only while the context is spun. After 30 s the
        // constructor goes on without the name, and it is left to the test's own waits to fail.
        spin_until([this] { return owned_; }, 30s);
    }
    ~Watcher() {
        g_bus_unown_name(owner_id_);
        g_dbus_connection_unregister_object(session_bus(), object_id_);
        g_dbus_node_info_unref(node_);
        spin_until([] { return false; }, 200ms); // let the bus see the name go
    }

    // The bus name of the registered item, once there is one.
    std::optional<std::string> item() const { return item_; }

private:
    static void on_acquired(GDBusConnection*, const gchar*, gpointer data) {
        // `data` is the Watcher itself, registered as a raw pointer, so the object must stay at
        // one address; the test that needs an optional one builds it in place.
        static_cast<Watcher*>(data)->owned_ = true;
    }
    static void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                          const gchar*, GVariant* params, GDBusMethodInvocation* invocation,
                          gpointer data) {
        const gchar* service = nullptr;
        // `&s` lends a pointer into params, and item_ takes a copy. An app that registers
        // "/StatusNotifierItem" is recorded under its unique bus name, such as ":1.7".
        g_variant_get(params, "(&s)", &service);
        // A service that is a path belongs to the sender.
        static_cast<Watcher*>(data)->item_ = service[0] == '/' ? sender : service;
        // Without a reply the app's registration call would wait until it timed out.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
    // The interface above declares a single property, so its name is not looked at.
    static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar*, GError**, gpointer data) {
        return g_variant_new_boolean(static_cast<Watcher*>(data)->host_);
    }

    bool host_ = true; // whether a panel shows the items
    GDBusNodeInfo* node_ = nullptr;
    guint object_id_ = 0;
    guint owner_id_ = 0;
    bool owned_ = false;
    std::optional<std::string> item_;
};

// A notification server as a desktop runs one, keeping what it was asked.
class NotificationServer {
public:
    struct Posted {
        std::string summary;
        std::string body;
        std::vector<std::string> actions; // ids and labels, alternating
    };

    // The same order as in Watcher: object first, then the name, then the wait until it is owned.
    // An app started after the constructor thus finds a server that can answer.
    NotificationServer() {
        node_ = g_dbus_node_info_new_for_xml(kNotificationsXml, nullptr);
        static const GDBusInterfaceVTable vtable = {
            &NotificationServer::on_method, nullptr, nullptr, {}};
        object_id_ = g_dbus_connection_register_object(
            session_bus(), "/org/freedesktop/Notifications", node_->interfaces[0], &vtable, this,
            nullptr, nullptr);
        owner_id_ = g_bus_own_name_on_connection(
            session_bus(), "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, gpointer data) {
                static_cast<NotificationServer*>(data)->owned_ = true;
            },
            nullptr, this, nullptr);
        spin_until([this] { return owned_; }, 30s);
    }
    ~NotificationServer() {
        g_bus_unown_name(owner_id_);
        g_dbus_connection_unregister_object(session_bus(), object_id_);
        g_dbus_node_info_unref(node_);
        // Never true, so this just runs the main context for 200 ms while the released name leaves
        // the bus.
        spin_until([] { return false; }, 200ms);
    }

    // The user picks an action on notification `id`.
    void invoke(guint32 id, const char* action) {
        // The signal goes out on the connection that owns the notification service's name, and the
        // null destination makes it a broadcast.
        g_dbus_connection_emit_signal(session_bus(), nullptr, "/org/freedesktop/Notifications",
                                      "org.freedesktop.Notifications", "ActionInvoked",
                                      g_variant_new("(us)", id, action), nullptr);
    }

    // Answers the Notify calls held so far.
    void release() {
        // Cleared first, so calls that arrive from now on are answered directly. The held ones are
        // answered in the order they came and take the next free ids, 1 and 2 if nothing was
        // posted before.
        hold = false;
        for (auto& [invocation, posted] : held) {
            answer(invocation, std::move(posted));
        }
        held.clear();
    }

    std::map<guint32, Posted> posted; // by id, from 1
    std::set<guint32> closed;
    bool hold = false; // keeps Notify calls unanswered, as a hung server does
    // Returning a value uses up the invocation, so each entry may be answered once only; release()
    // empties the list afterwards.
    std::vector<std::pair<GDBusMethodInvocation*, Posted>> held;

private:
    // GetCapabilities and CloseNotification are told apart by name; whatever else the interface
    // lets through is read as Notify.
    static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                          gpointer data) {
        auto* self = static_cast<NotificationServer*>(data);
        if (g_strcmp0(method, "GetCapabilities") == 0) {
            const gchar* caps[] = {"actions", "body", "body-markup", nullptr};
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
            return;
        }
        if (g_strcmp0(method, "CloseNotification") == 0) {
            guint32 id = 0;
            g_variant_get(params, "(u)", &id);
            self->closed.insert(id);
            g_dbus_method_invocation_return_value(invocation, nullptr);
            return;
        }
        const gchar* summary = nullptr;
        const gchar* body = nullptr;
        GVariantIter* actions = nullptr;
        // The nulls skip the application name, the replaced id, the icon, the hints and the
        // timeout. The `&s` strings point into params, which is why Posted copies them; `as`
        // allocates an iterator that has to be freed.
        g_variant_get(params, "(&su&s&s&sasa{sv}i)", nullptr, nullptr, nullptr, &summary, &body,
                      &actions, nullptr, nullptr);
        Posted posted{summary, body, {}};
        const gchar* action = nullptr;
        while (g_variant_iter_next(actions, "&s", &action)) {
            posted.actions.emplace_back(action);
        }
        g_variant_iter_free(actions);
        if (self->hold) {
            self->held.emplace_back(invocation, std::move(posted));
            return;
        }
        self->answer(invocation, std::move(posted));
    }
    void answer(GDBusMethodInvocation* invocation, Posted p) {
        // Nothing is erased from `posted`, so its size plus one is always unused: 1 for the first
        // notification, 2 for the second. The tests rely on this numbering.
        const guint32 id = static_cast<guint32>(posted.size() + 1);
        posted[id] = std::move(p);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    }

    GDBusNodeInfo* node_ = nullptr;
    guint object_id_ = 0;
    guint owner_id_ = 0;
    bool owned_ = false;
};

// On an error it records a test failure and returns null; otherwise the caller has to unref the
// reply. It blocks for up to 10 s without running the main context, so the test's own services do
// not answer meanwhile. A floating `params` is taken over.
GVariant* call(const std::string& name, const char* path, const char* iface, const char* method,
               GVariant* params) {
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(session_bus(), name.c_str(), path, iface, method, params,
                                    nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (error) {
        ADD_FAILURE() << method << ": " << error->message;
        g_error_free(error);
    }
    return reply;
}

std::string status_of(const std::string& item) {
    GVariant* reply = call(item, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Status"));
    if (!reply) {
        return {};
    }
    // Properties.Get wraps the value in a variant, so `(v)` has to be opened before the string can
    // be read.
    GVariant* boxed = nullptr;
    g_variant_get(reply, "(v)", &boxed);
    std::string out = g_variant_get_string(boxed, nullptr);
    g_variant_unref(boxed);
    g_variant_unref(reply);
    return out;
}

std::string tooltip_of(const std::string& item) {
    GVariant* reply = call(item, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", "ToolTip"));
    if (!reply) {
        return {};
    }
    GVariant* boxed = nullptr;
    g_variant_get(reply, "(v)", &boxed);
    const gchar* title = nullptr;
    // A StatusNotifierItem tooltip holds icon name, pixmaps, title and text, so index 2 is the
    // title. It points into `boxed`, hence the copy before the unref.
    g_variant_get_child(boxed, 2, "&s", &title);
    std::string out = title ? title : "";
    g_variant_unref(boxed);
    g_variant_unref(reply);
    return out;
}

// `dbus_id` is the number a click has to send, while `id` is the text that tests search for and
// compare.
struct MenuEntry {
    int dbus_id = 0;
    std::string id; // the core's id; "-" for separators
    std::string label;
    bool enabled = true;
    std::vector<MenuEntry> children;
};

// Turns one dbusmenu node, an id with properties and child nodes, into a MenuEntry and calls
// itself for the children. Properties that are missing leave the defaults of MenuEntry.
MenuEntry read_entry(GVariant* node) {
    MenuEntry entry;
    GVariant* props = nullptr;
    GVariant* children = nullptr;
    g_variant_get(node, "(i@a{sv}@av)", &entry.dbus_id, &props, &children);
    const gchar* text = nullptr;
    if (g_variant_lookup(props, "type", "&s", &text) && g_strcmp0(text, "separator") == 0) {
        entry.id = "-";
    }
    if (g_variant_lookup(props, "x-kestrovan-id", "&s", &text)) {
        entry.id = text;
    }
    if (g_variant_lookup(props, "label", "&s", &text)) {
        // Doubled underscores show as one.
        for (const char* p = text; *p; ++p) {
            // "send__message" becomes "send_message": the first underscore is kept and the second
            // skipped. A single underscore stays as it is.
            entry.label += *p;
            if (p[0] == '_' && p[1] == '_') {
                ++p;
            }
        }
    }
    // g_variant_lookup writes a gboolean, which is an int, so the bool member cannot be passed to
    // it. An entry without the property counts as enabled.
    gboolean enabled = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &enabled)) {
        entry.enabled = enabled;
    }
    GVariantIter iter;
    g_variant_iter_init(&iter, children);
    GVariant* child = nullptr;
    // The iterator hands out a new reference for each child, to be dropped after the recursion.
    while (g_variant_iter_next(&iter, "v", &child)) {
        entry.children.push_back(read_entry(child));
        g_variant_unref(child);
    }
    g_variant_unref(props);
    g_variant_unref(children);
    return entry;
}

std::vector<MenuEntry> menu_of(const std::string& item) {
    // Asks from the root, id 0, with -1 for all levels and an empty list for all properties. The
    // root itself is dropped and only its children are returned.
    GVariant* reply = call(item, "/StatusNotifierItem/Menu", "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (!reply) {
        return {};
    }
    guint revision = 0;
    GVariant* root = nullptr;
    g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
    auto entries = read_entry(root).children;
    g_variant_unref(root);
    g_variant_unref(reply);
    return entries;
}

// "id label" lines, children indented: easy to compare and to read in a failure.
std::string outline(const std::vector<MenuEntry>& entries, const std::string& indent = "") {
    std::string out;
    for (const auto& e : entries) {
        // A disabled child comes out as "  detail:r1 Review request (off)", a separator as "-".
        out += indent + e.id + (e.label.empty() ? "" : " " + e.label) +
               (e.enabled ? "" : " (off)") + "\n";
        out += outline(e.children, indent + "  ");
    }
    return out;
}

void click(const std::string& item, const std::string& core_id) {
    // Reads the menu afresh for its current D-Bus ids and looks at the top level only; "deny:r1",
    // which sits in a submenu, would not be found.
    for (const auto& e : menu_of(item)) {
        if (e.id == core_id) {
            // No check of the answer: "quit" may end the app before it replies.
            GVariant* reply = g_dbus_connection_call_sync(
                session_bus(), item.c_str(), "/StatusNotifierItem/Menu", "com.canonical.dbusmenu",
                "Event", g_variant_new("(isvu)", e.dbus_id, "clicked", g_variant_new_int32(0), 0u),
                nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
            if (reply) {
                g_variant_unref(reply);
            }
            return;
        }
    }
    ADD_FAILURE() << "no menu entry " << core_id;
}

// How many colours a screenshot of the whole screen has.
int screenshot_colours(const fs::path& file) {
    // ImageMagick's `import` grabs the screen, and `%k` prints the number of distinct colours. A
    // failing command prints no number, which gives 0. The path stands between single quotes and
    // may not contain one itself.
    std::string cmd = "import -window root '" + file.string() + "' && convert '" + file.string() +
                      "' -format %k info:";
    FILE* pipe = popen(cmd.c_str(), "r");
    if (!pipe) {
        return 0;
    }
    int colours = 0;
    if (fscanf(pipe, "%d", &colours) != 1) {
        colours = 0;
    }
    pclose(pipe);
    return colours;
}

// A loopback port that nothing listens on: bound, read back and released.
int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    // Port 0 in `addr` lets the kernel choose, and getsockname reads the choice back. If either
    // call fails the result is 0, which the caller tests for.
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    close(fd);
    return port;
}

bool listening(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // On loopback, connect fails at once when nobody listens, so this can be polled.
    const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return connected;
}

// Gives each test an app process and a directory for its data. A test calls start(), follows the
// app through its stderr, the bus and the display, and normally ends it itself; TearDown kills
// what still runs.
class Desktop : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps the directories of parallel runs apart, and the test name keeps one
        // test's stored data out of the next.
        data_ = fs::temp_directory_path() /
                ("kestrovan-desktop-test-" + std::to_string(getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(data_);
    }
    void TearDown() override {
        // The app goes first, since it might still write into the directory that is removed next.
        app_.reset();
        std::error_code ec;
        fs::remove_all(data_, ec);
    }

    void start(bool test_page, const std::map<std::string, std::string>& extra = {},
               const std::string& program = KESTROVAN_DESKTOP_PATH) {
        std::map<std::string, std::string> env = {
            {"KESTROVAN_DESKTOP_TEST_REPORT", "1"},
            {"GDK_CORE_DEVICE_EVENTS", "1"}, // so that the test's key presses arrive
            {"XDG_DATA_HOME", (data_ / "data").string()},
            {"XDG_CACHE_HOME", (data_ / "cache").string()},
        };
        if (test_page) {
            env["KESTROVAN_DESKTOP_TEST_UI_DIR"] = KESTROVAN_TEST_PAGE_DIR;
        }
        // insert leaves existing keys alone: `extra` can add variables such as XDG_CONFIG_HOME but
        // cannot change the ones set above.
        env.insert(extra.begin(), extra.end());
        // The new process starts before the assignment destroys the old ChildProcess. Tests that
        // start the app in a loop therefore reset app_ first; otherwise the new launch would meet
        // the old one still running.
        app_ = std::make_unique<ChildProcess>(std::vector<std::string>{program}, env);
    }

    bool reported(const std::string& what) {
        // Asks with a timeout of 0 again and again instead of blocking in wait_stderr, so that the
        // test's D-Bus services go on answering the app. A line printed earlier counts as well.
        return spin_until([&] {
            return app_->wait_stderr([&](const std::string& l) { return l == kReport + what; }, 0ms)
                .has_value();
        });
    }
    bool reported_prefix(const std::string& what) {
        return spin_until([&] {
            return app_
                ->wait_stderr([&](const std::string& l) { return l.rfind(kReport + what, 0) == 0; },
                              0ms)
                .has_value();
        });
    }

    fs::path data_;
    std::unique_ptr<ChildProcess> app_;
};

TEST_F(Desktop, StartsShowsTheUiHidesOnCloseAndQuitsFromTheTray) {
    // Has to be on the bus before the app starts, since tray setup fails when it finds no watcher.
    Watcher watcher;
    start(false);
    ASSERT_TRUE(spin_until([&] { return watcher.item().has_value(); })) << "no tray item";
    ASSERT_TRUE(reported("page-loaded main"));
    // The embedded page asks the core for the session through the real channel.
    ASSERT_TRUE(reported_prefix("command load_session main "));
    // With the session's keyring unlocked the Secret Service answers.
    EXPECT_TRUE(reported("command load_session main ok"));

    int colours = 0;
    EXPECT_TRUE(spin_until([&] {
        // A blank screen has few colours, and more than 16 count as drawn. The last count is kept
        // for the message.
        colours = screenshot_colours(data_ / "screen.png");
        return colours > 16;
    })) << "the screen stayed blank: "
        << colours << " colours";

    ASSERT_TRUE(kestrovan::testing::close_x11_window("Kestrovan Desktop"));
    ASSERT_TRUE(reported("window-hidden main"));
    // Hidden, not ended: the process lives on behind its tray item.
    EXPECT_TRUE(app_->running());

    click(*watcher.item(), "quit");
    EXPECT_EQ(app_->wait_exit(kPatience), 0);
}

TEST_F(Desktop, WithoutATrayTheSetupFailsWithOneLineAndClosingMinimises) {
    const std::string prefix = "kestrovan-desktop: tray setup failed (app continues): ";
    // First no watcher at all, then one that says no host is registered; each case has a message
    // of its own.
    for (bool watcher_without_host : {false, true}) {
        std::optional<Watcher> watcher;
        if (watcher_without_host) {
            watcher.emplace(false);
        }
        start(false);
        ASSERT_TRUE(reported("page-loaded main"));
        ASSERT_TRUE(reported("window-shown main"));
        auto lines = app_->stderr_lines();
        // Exactly one such line: the failure may be neither silent nor reported twice.
        EXPECT_EQ(std::count(lines.begin(), lines.end(),
                             prefix + (watcher_without_host
                                           ? "no StatusNotifierHost on the session bus"
                                           : "no StatusNotifierWatcher on the session bus")),
                  1);
        // The window asks to be minimised and stays in the window list.
        EXPECT_TRUE(kestrovan::testing::close_x11_window_sees_iconify("Kestrovan Desktop", 30000));
        EXPECT_TRUE(app_->running());
        lines = app_->stderr_lines();
        // Hiding would be wrong here, because without a tray nothing on the desktop would bring
        // the window back.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), kReport + "window-hidden main"), 0);
        app_->terminate();
        // SIGTERM has to lead to a normal exit with 0; an app killed by the signal would show up
        // as -1.
        EXPECT_EQ(app_->wait_exit(kPatience), 0);
        app_.reset();
    }
}

TEST_F(Desktop, ASecondLaunchShowsTheFirstsWindowAndEnds) {
    Watcher watcher;
    start(false);
    ASSERT_TRUE(spin_until([&] { return watcher.item().has_value(); })) << "no tray item";
    ASSERT_TRUE(reported("window-shown main"));
    ASSERT_TRUE(kestrovan::testing::close_x11_window("Kestrovan Desktop"));
    ASSERT_TRUE(reported("window-hidden main"));

    ChildProcess second({KESTROVAN_DESKTOP_PATH}, {{"KESTROVAN_DESKTOP_TEST_REPORT", "1"}});
    // This wait does not serve the test's watcher, so the second launch has to end without an
    // answer from it.
    EXPECT_EQ(second.wait_exit(15s), 0);
    EXPECT_EQ(second.stderr_lines(), std::vector<std::string>{});
    auto shown = [&] {
        auto lines = app_->stderr_lines();
        // One report from the start and one caused by the second launch.
        return std::count(lines.begin(), lines.end(), kReport + "window-shown main") == 2;
    };
    EXPECT_TRUE(spin_until(shown));
    click(*watcher.item(), "quit");
    EXPECT_EQ(app_->wait_exit(kPatience), 0);
}

TEST_F(Desktop, ALaunchHandsOverOnlyToItsOwnProgram) {
    // Another program registers the app's id first, as an application of
    // its own would: the launch neither hands over to it nor runs beside it.
    NotificationServer server;
    auto release = [](GApplication* app) {
        g_object_unref(app); // gives the name back for the next tests
        spin_until([] { return false; }, 500ms);
    };
    std::unique_ptr<GApplication, decltype(release)> impostor(
        g_application_new("ca.kestrovan.Desktop", G_APPLICATION_DEFAULT_FLAGS), release);
    // Registering takes the name on a connection of this very process, so the process id in the
    // expected line is the test's own.
    ASSERT_TRUE(g_application_register(impostor.get(), nullptr, nullptr));
    // Not being remote means that this application owns the name; otherwise some other process
    // would be the holder.
    ASSERT_FALSE(g_application_get_is_remote(impostor.get()));
    start(false);
    // The launch asks the holder about itself on the way: keep answering.
    ASSERT_TRUE(spin_until([&] { return !app_->running(); }));
    EXPECT_EQ(app_->wait_exit(kPatience), 1);
    const std::string line = "kestrovan-desktop: another program holds ca.kestrovan.Desktop on the "
                             "session bus: process " +
                             std::to_string(getpid()) + " (";
    auto lines = app_->stderr_lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) {
                                // The program's path stands between the two fixed ends and depends
                                // on where the tests were built.
                                return l.starts_with(line) &&
                                       l.ends_with("desktop_tests); not handing over to it");
                            }),
              1)
        << ::testing::PrintToString(lines);
    // The refusal also appears as a notification, which reaches someone who started the app from a
    // menu and sees no stderr.
    EXPECT_TRUE(spin_until([&] { return server.posted.size() == 1; }, 10s));
    EXPECT_EQ(server.posted[1].summary, "Kestrovan Desktop did not start");
}

TEST_F(Desktop, AnXDisplayIsPreferredUnlessTheUserChoseABackend) {
    // The Wayland display named here does not exist: with the user's choice
    // of it the app cannot start, without it the app runs on X11.
    struct Case {
        std::map<std::string, std::string> env;
        int status;
        std::string line;
    };
    const std::vector<Case> cases = {
        {{{"WAYLAND_DISPLAY", "kestrovan-test-none"}}, 0, kReport + "display x11"},
        {{{"WAYLAND_DISPLAY", "kestrovan-test-none"}, {"GDK_BACKEND", "wayland"}},
         101,
         "kestrovan-desktop: error while running Kestrovan Desktop: cannot open the display"},
    };
    for (const auto& c : cases) {
        start(false, c.env);
        EXPECT_TRUE(spin_until([&] {
            return app_->wait_stderr([&](const std::string& l) { return l == c.line; }, 0ms)
                .has_value();
        })) << c.line;
        // Only the run that reached a display is still alive and has to be ended; the other leaves
        // by itself with 101.
        if (c.status == 0) {
            app_->terminate();
        }
        EXPECT_EQ(app_->wait_exit(kPatience), c.status) << c.line;
        app_.reset();
    }
}

TEST_F(Desktop, TrayItemFollowsThePendingRequestsAndActivateShowsTheWindow) {
    Watcher watcher;
    std::vector<std::string> new_status;
    // The null sender lets signals from any connection through. The callback writes into
    // new_status, so the subscription has to end before that vector goes, which happens further
    // down.
    const guint subscription = g_dbus_connection_signal_subscribe(
        session_bus(), nullptr, "org.kde.StatusNotifierItem", "NewStatus", "/StatusNotifierItem",
        nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
           GVariant* params, gpointer data) {
            const gchar* status = nullptr;
            g_variant_get(params, "(&s)", &status);
            static_cast<std::vector<std::string>*>(data)->push_back(status);
        },
        &new_status, nullptr);
    start(true);
    ASSERT_TRUE(spin_until([&] { return watcher.item().has_value(); })) << "no tray item";
    const std::string item = *watcher.item();

    GVariant* id = call(item, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                        g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Id"));
    ASSERT_TRUE(id);
    GVariant* id_value = nullptr;
    g_variant_get(id, "(v)", &id_value);
    EXPECT_STREQ(g_variant_get_string(id_value, nullptr), "kestrovan-desktop-tray");
    g_variant_unref(id_value);
    g_variant_unref(id);

    ASSERT_TRUE(reported("command tray_set_pending_items main ok"));
    // The tray is redrawn as soon as the page pushes the list.
    EXPECT_TRUE(spin_until([&] {
        return tooltip_of(item) == "Kestrovan Desktop · 2 pending approvals";
    })) << tooltip_of(item);
    // The rows marked "(off)" are disabled and only show text. The tool name also tests the
    // doubled underscore of menu labels: send_message must come out with a single one.
    const std::string expected = "show Open Kestrovan Desktop\n"
                                 "approvals Open Approvals\n"
                                 "-\n"
                                 "pend-r1 [WRITE] mail · send_message\n"
                                 "  detail:r1 Review request (off)\n"
                                 "  -\n"
                                 "  approve:r1 Approve with Kestrovan\n"
                                 "  deny:r1 Deny\n"
                                 "pend-r2 [HIGH] files · delete\n"
                                 "  detail:r2 Delete the report (off)\n"
                                 "  -\n"
                                 "  approve:r2 Approve with Kestrovan\n"
                                 "  deny:r2 Deny\n"
                                 "-\n"
                                 "quit Quit\n";
    // Polled, since the menu can still be read while an update is under way.
    EXPECT_TRUE(spin_until([&] { return outline(menu_of(item)) == expected; }))
        << outline(menu_of(item));
    // Two requests wait: the icon asks for attention.
    EXPECT_TRUE(spin_until([&] { return !new_status.empty(); }));
    // One signal although two requests are pending: the status changes once, and the second
    // request must not announce it again.
    EXPECT_EQ(new_status, std::vector<std::string>{"NeedsAttention"});
    EXPECT_EQ(status_of(item), "NeedsAttention");
    g_dbus_connection_signal_unsubscribe(session_bus(), subscription);

    // The window has to be up before it can be closed, and this report is the first of the two
    // counted below.
    ASSERT_TRUE(reported("window-shown main"));
    ASSERT_TRUE(kestrovan::testing::close_x11_window("Kestrovan Desktop"));
    ASSERT_TRUE(reported("window-hidden main"));
    // Activate is the call a panel makes when the user clicks the icon.
    GVariant* activated = call(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                               "Activate", g_variant_new("(ii)", 0, 0));
    if (activated) {
        g_variant_unref(activated);
    }
    auto shown = [&] {
        auto lines = app_->stderr_lines();
        return std::count(lines.begin(), lines.end(), kReport + "window-shown main") >= 2;
    };
    EXPECT_TRUE(spin_until(shown));
    click(item, "quit");
    EXPECT_EQ(app_->wait_exit(kPatience), 0);
}

TEST_F(Desktop, ANotificationPerNewRequestDenyDecidesAndDecidedOnesAreClosed) {
    NotificationServer server;
    start(true);
    ASSERT_TRUE(spin_until([&] { return server.posted.size() == 2; })) << server.posted.size();
    // Ids and labels alternate, and "default" is the id for a click on the notification itself.
    const std::vector<std::string> actions = {"default", "Review", "review",
                                              "Review",  "deny",   "Deny"};
    const std::string dot = " \xC2\xB7 ";
    EXPECT_EQ(server.posted[1].summary, "Approval needed");
    EXPECT_EQ(server.posted[1].body, "mail" + dot + "send_message");
    EXPECT_EQ(server.posted[1].actions, actions);
    EXPECT_EQ(server.posted[2].summary, "Approval needed");
    // A request with a text of its own has it on the first line and "files · delete" on the
    // second; the first request shows its tool line alone.
    EXPECT_EQ(server.posted[2].body, "Delete the report\nfiles" + dot + "delete");
    EXPECT_EQ(server.posted[2].actions, actions);

    // Any client on the bus can send the app an ActionInvoked of its own; only
    // the server that posted the notification is heard.
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    ASSERT_TRUE(address) << error->message;
    // A private connection with a unique name of its own; g_bus_get_sync would hand back the
    // shared one, whose signals count as the server's.
    GDBusConnection* foreign = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    ASSERT_TRUE(foreign) << error->message;
    GVariant* owner = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetNameOwner", g_variant_new("(s)", "ca.kestrovan.Desktop"));
    ASSERT_TRUE(owner);
    const gchar* app_name = nullptr;
    g_variant_get(owner, "(&s)", &app_name);
    // Once straight to the app's unique name and once as a broadcast, since the bus routes the two
    // in different ways.
    for (const char* destination : {app_name, static_cast<const char*>(nullptr)}) {
        EXPECT_TRUE(g_dbus_connection_emit_signal(
            foreign, destination, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
            "ActionInvoked", g_variant_new("(us)", 2, "deny"), nullptr));
    }
    // Without the flush the signals could still sit in the connection's queue while the wait below
    // runs out.
    g_dbus_connection_flush_sync(foreign, nullptr, nullptr);
    auto verdict_for_r2 = [&] {
        return app_
            ->wait_stderr(
                [&](const std::string& l) {
                    return l.find("shell-test event tray-verdict {\"requestId\":\"r2\"") !=
                               std::string::npos &&
                           l.find("\"decision\":\"denied\"") != std::string::npos;
                },
                0ms)
            .has_value();
    };
    // Absence can only be watched for a while: 2 s without a verdict count as refused.
    EXPECT_FALSE(spin_until(verdict_for_r2, 2s)) << "a foreign sender's deny was taken";
    // app_name points into `owner`, so the unref has to come after its last use.
    g_variant_unref(owner);
    g_object_unref(foreign);

    // Deny on the second goes the tray's verdict way to the page; the page's
    // next poll finds the first decided elsewhere, and both are closed.
    server.invoke(2, "deny");
    EXPECT_TRUE(spin_until(verdict_for_r2));
    EXPECT_TRUE(spin_until([&] { return server.closed == std::set<guint32>{1, 2}; }));
    // The polls in between must not post a request a second time.
    EXPECT_EQ(server.posted.size(), 2u);
    app_->terminate();
    EXPECT_EQ(app_->wait_exit(kPatience), 0);
}

TEST_F(Desktop, AHungNotificationServerNeverHoldsTheApp) {
    NotificationServer server;
    // Set before the app starts, so that not even the first Notify is answered.
    server.hold = true;
    Watcher watcher;
    start(true);
    ASSERT_TRUE(spin_until([&] { return watcher.item().has_value(); })) << "no tray item";
    // Both requests' notifications are on their way at once, neither answered.
    ASSERT_TRUE(spin_until([&] { return server.held.size() == 2; })) << server.held.size();
    // The app still answers on its main thread, well within the time it
    // would give the server before giving up on a call.
    GError* error = nullptr;
    // Not through call(), which allows 10 s: here an answer that takes longer than 1 s is the
    // failure.
    GVariant* reply =
        g_dbus_connection_call_sync(session_bus(), watcher.item()->c_str(), "/StatusNotifierItem",
                                    "org.freedesktop.DBus.Properties", "Get",
                                    g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Status"),
                                    nullptr, G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &error);
    EXPECT_TRUE(reply) << (error ? error->message : "");
    g_clear_error(&error);
    if (reply) {
        g_variant_unref(reply);
    }
    // The server answers late: the notifications count as shown, and the
    // user's Deny on one of them is taken.
    server.release();
    // The held calls got their ids in order of arrival, so 2 belongs to the request r2.
    server.invoke(2, "deny");
    EXPECT_TRUE(spin_until([&] {
        return app_
            ->wait_stderr(
                [](const std::string& l) {
                    return l.find("shell-test event tray-verdict {\"requestId\":\"r2\"") !=
                           std::string::npos;
                },
                0ms)
            .has_value();
    }));
    app_->terminate();
    EXPECT_EQ(app_->wait_exit(kPatience), 0);
}

TEST_F(Desktop, TheProductOpensNoRemoteInspectorWhateverItsEnvironmentSays) {
    // Either variable would let any local program drive the pages, which
    // approve with the user's keyring. So would GTK's own inspector, which a
    // user setting lets Ctrl+Shift+D or I open: from it the web inspector
    // can be turned on.
    const fs::path config = data_ / "config";
    fs::create_directories(config / "glib-2.0" / "settings");
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the app starts.
    std::ofstream(config / "glib-2.0" / "settings" / "keyfile")
        << "[org/gtk/settings/debug]\nenable-inspector-keybinding=true\ninspector-warning=false\n";
    // Each variable is paired with one of the two inspector keys, so two runs cover both pairs.
    const std::vector<std::pair<const char*, unsigned long>> cases = {
        {"WEBKIT_INSPECTOR_SERVER", XK_d}, {"WEBKIT_INSPECTOR_HTTP_SERVER", XK_i}};
    for (const auto& [variable, letter] : cases) {
        const int port = free_port();
        ASSERT_NE(port, 0);
        // Starts a different executable from the other tests, and the wait that follows goes by
        // its window, not by report lines.
        start(false,
              {{variable, "127.0.0.1:" + std::to_string(port)},
               {"GSETTINGS_BACKEND", "keyfile"},
               {"XDG_CONFIG_HOME", config.string()}},
              KESTROVAN_PRODUCT_PATH);
        // The web context, which would open the inspector, exists before the
        // main window is shown.
        ASSERT_TRUE(spin_until([] {
            return kestrovan::testing::x11_window_state("Kestrovan Desktop").has_value();
        })) << variable;
        ASSERT_TRUE(kestrovan::testing::xtest_chord("Kestrovan Desktop",
                                                    {XK_Control_L, XK_Shift_L, letter}));
        // GTK's inspector opens as a window of its own X connection.
        const auto opened = [&] {
            // The main window accounts for one title; a second one, or an open port, means that an
            // inspector came up.
            return listening(port) || kestrovan::testing::x11_shown_titles().size() > 1;
        };
        // A pass takes the full 3 s, the time given to an inspector to appear.
        EXPECT_FALSE(spin_until(opened, 3s))
            << variable << " " << listening(port) << " "
            << testing::PrintToString(kestrovan::testing::x11_shown_titles());
        app_->terminate();
        EXPECT_EQ(app_->wait_exit(kPatience), 0);
        app_.reset();
    }
}

TEST_F(Desktop, TheToastStaysOutOfTheTaskbarAndPagerAndAsksForNoAttention) {
    // A window that shows up beside the focused one without the focus is
    // what desktops turn into an "is ready" notice and an Alt+Tab entry.
    start(true);
    ASSERT_TRUE(reported("window-shown approval-toast"));
    std::optional<kestrovan::testing::X11WindowState> state;
    ASSERT_TRUE(spin_until([&] {
        state = kestrovan::testing::x11_window_state("Kestrovan Approval");
        return state.has_value();
    }));
    const std::set<std::string> flags(state->net_wm_state.begin(), state->net_wm_state.end());
    EXPECT_TRUE(flags.contains("_NET_WM_STATE_SKIP_TASKBAR"));
    EXPECT_TRUE(flags.contains("_NET_WM_STATE_SKIP_PAGER"));
    EXPECT_FALSE(flags.contains("_NET_WM_STATE_DEMANDS_ATTENTION"));
    EXPECT_FALSE(state->urgent);
    // The main window stays in both.
    auto main = kestrovan::testing::x11_window_state("Kestrovan Desktop");
    ASSERT_TRUE(main);
    EXPECT_EQ(main->net_wm_state, std::vector<std::string>{});
    app_->terminate();
    EXPECT_EQ(app_->wait_exit(kPatience), 0);
}

TEST_F(Desktop, OnXWaylandTheWindowsIgnoreClicksAndKeysOfOtherXClients) {
    // Xvfb with a Wayland display named in the environment is what the app
    // sees on XWayland: there every X client could press Approve through
    // XTEST. On a plain X session XTEST stays (assistive tools use it).
    struct Case {
        std::map<std::string, std::string> env;
        bool ignored;
    };
    const std::vector<Case> cases = {
        {{}, false},
        {{{"WAYLAND_DISPLAY", "kestrovan-test-none"}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ignored ? "XWayland" : "X11");
        start(true, c.env);
        ASSERT_TRUE(reported("display x11"));
        // Unlike reported(), this compares the end of a line, so whatever stands in front of the
        // page's text does not matter.
        auto page_said = [&](const std::string& text) {
            return spin_until([&] {
                return app_
                    ->wait_stderr([&](const std::string& l) { return l.ends_with(text); }, 0ms)
                    .has_value();
            });
        };
        // The drawer's note reads the same answer.
        ASSERT_TRUE(page_said(std::string("shell-test synthetic-input {\"ignored\":") +
                              (c.ignored ? "true}" : "false}")));
        // Pointer motion stays: it presses nothing, and it shows that the
        // page takes input at all.
        ASSERT_TRUE(kestrovan::testing::xtest_input("Kestrovan Desktop", 200, 300, false));
        ASSERT_TRUE(page_said("shell-test input move 200,300"));
        ASSERT_TRUE(kestrovan::testing::xtest_input("Kestrovan Desktop", 210, 310, true));
        // A later motion serves as a marker: once the page reports it, the press sent before has
        // been either delivered or dropped.
        ASSERT_TRUE(kestrovan::testing::xtest_input("Kestrovan Desktop", 400, 400, false));
        ASSERT_TRUE(page_said("shell-test input move 400,400"));
        // XTEST's device form names a real device ("Xvfb mouse"), so the
        // press does not come from an XTEST device; but the pointer that
        // moved there was XTEST's.
        ASSERT_TRUE(
            kestrovan::testing::xtest_device_click("Kestrovan Desktop", "Xvfb mouse", 220, 320));
        ASSERT_TRUE(page_said("shell-test input move 220,320"));
        if (c.ignored) {
            // Three devices, three reports: the press at 210,310 comes from the XTEST pointer and
            // keyboard, the click at 220,320 from the named mouse.
            EXPECT_TRUE(reported("input ignored main from Virtual core XTEST pointer"));
            EXPECT_TRUE(reported("input ignored main from Virtual core XTEST keyboard"));
            EXPECT_TRUE(reported("input ignored main from Xvfb mouse"));
        } else {
            EXPECT_TRUE(page_said("shell-test input mousedown"));
            EXPECT_TRUE(page_said("shell-test input keydown k"));
        }
        // Counts over all lines so far, so a press that got through at any earlier moment of this
        // run is included.
        const auto pressed = [&] {
            auto lines = app_->stderr_lines();
            return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
                return l.ends_with("shell-test input mousedown") ||
                       l.ends_with("shell-test input keydown k");
            });
        };
        // Every press is through when it counts 3; none is after the reports.
        spin_until([&] { return c.ignored || pressed() == 3; });
        // The 3 are mousedown and keydown k of the first press and the mousedown of the device
        // click.
        EXPECT_EQ(pressed(), c.ignored ? 0 : 3);
        app_->terminate();
        EXPECT_EQ(app_->wait_exit(kPatience), 0);
        app_.reset();
    }
}

TEST_F(Desktop, ScreenReadersListTheAppByItsProductName) {
    start(false);
    ASSERT_TRUE(reported("page-loaded main"));
    ASSERT_EQ(atspi_init() >= 0, true);
    // Lets spin_until handle the accessibility messages too, since it runs this same context.
    atspi_set_main_context(g_main_context_default());
    // The applications on the accessibility bus, as a screen reader lists them.
    std::set<std::string> names;
    auto listed = [&] {
        // Cleared on every poll, so that a name the app had for a moment while starting does not
        // linger in the result.
        names.clear();
        AtspiAccessible* desktop = atspi_get_desktop(0);
        const gint count = atspi_accessible_get_child_count(desktop, nullptr);
        for (gint i = 0; i < count; ++i) {
            AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
            // An application can leave between the count and this fetch, which then gives null.
            if (!app) {
                continue;
            }
            // The library caches properties; without this a later poll could read an outdated
            // name.
            atspi_accessible_clear_cache(app);
            if (gchar* name = atspi_accessible_get_name(app, nullptr)) {
                names.insert(name);
                g_free(name);
            }
            g_object_unref(app);
        }
        g_object_unref(desktop);
        // Either name ends the wait, so a wrong one fails at once in the checks below and not
        // after 90 s.
        return names.contains("Kestrovan Desktop") || names.contains("kestrovan-desktop");
    };
    EXPECT_TRUE(spin_until(listed)) << "the app is not on the accessibility bus";
    EXPECT_TRUE(names.contains("Kestrovan Desktop")) << ::testing::PrintToString(names);
    EXPECT_FALSE(names.contains("kestrovan-desktop"));
    app_->terminate();
    EXPECT_EQ(app_->wait_exit(kPatience), 0);
}

TEST_F(Desktop, LocalStorageSurvivesARestartAndCtrlQQuits) {
    // Both runs use the same data_ directory: the first finds nothing stored, and the second has
    // to read the value the first one left there.
    for (const char* expected : {"shell-test stored=null", "shell-test stored=kept"}) {
        start(true);
        ASSERT_TRUE(reported("page-loaded main"));
        EXPECT_TRUE(spin_until([&] {
            return app_
                ->wait_stderr([&](const std::string& l) { return l.ends_with(expected); }, 0ms)
                .has_value();
        })) << expected;
        // Ctrl+Q quits.
        ASSERT_TRUE(kestrovan::testing::press_ctrl_q("Kestrovan Desktop"));
        ASSERT_EQ(app_->wait_exit(kPatience), 0);
        app_.reset();
    }
}

} // namespace
