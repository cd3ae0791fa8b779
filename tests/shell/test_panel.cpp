// kestrovan-test-panel: the panel side of the tray protocol for end-to-end
// tests, on the session bus it is started in. It owns the
// StatusNotifierWatcher name with a host registered, and answers one JSON
// line on standard output per line on standard input:
//   item            {"item": BUS NAME or null}  (the registered item)
//   tooltip         {"tooltip": TITLE}
//   menu            {"menu": [{"id", "label", "enabled", "children"}...]}
//   click CORE-ID   {"clicked": CORE-ID} after the dbusmenu Event call
//   latency MS      {"samples": N, "tooltip_ms": WORST, "actions_ms": WORST}:
//                   for MS milliseconds, every 100 ms, the item's
//                   Properties.Get of ToolTip and the application's
//                   org.gtk.Actions List, two calls its main context answers;
//                   the slowest answer of each ("actions_ms" null when the
//                   application id is not on the bus, as under WebDriver)
//   notifications   {"notifications": [{"id", "summary", "body", "actions"}...]}:
//                   the desktop notifications open now, in the order posted
//                   (only with --notifications, which makes the panel the
//                   session's notification server as well)
// Failures answer {"error": TEXT}. It prints {"ready": true} once it owns
// the names, and ends when standard input closes.
#include "notifications_interface.hpp"

#include <algorithm>
#include <cstdlib>
#include <gio/gio.h>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>

namespace {

using nlohmann::json;

// State shared by the bus callbacks, the stdin watch and the request handlers. main keeps it on
// its stack for the whole loop and passes its address as user data. The callbacks and the watch
// all run on the main loop's thread, so nothing here is locked.
struct Panel {
    GDBusConnection* bus = nullptr;
    // Empty until an item registers. A later registration overwrites it, and nothing clears it
    // when the item leaves the bus; calls to it then fail with the bus's error text.
    std::optional<std::string> item;
    GMainLoop* loop = nullptr;
    // Names still to be acquired before "ready" is printed. main raises it to 2 when the panel is
    // the notification server too.
    int names_to_own = 1;
    // Raised before use, so the first id handed out is 1; a 0 in Notify's replaces argument means
    // "a new one".
    guint32 last_notification = 0;
    std::map<guint32, json> notifications; // open ones by id, ids rising
};

// dump() without an indent escapes newlines inside strings, which keeps every answer on one line.
// std::endl flushes, because a reader on a pipe waits for that line before it sends the next
// request.
void say(const json& line) {
    std::cout << line.dump() << std::endl;
}

// The registered XML declares one method with one string argument, and GDBus turns away other
// calls before they get here, so neither the method name nor the argument type is checked.
void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
               GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    const gchar* service = nullptr;
    // "&s" borrows the text from params, so it has to be copied into the item string while params
    // is alive.
    g_variant_get(params, "(&s)", &service);
    // A service that is an object path belongs to the sender.
    static_cast<Panel*>(data)->item = service[0] == '/' ? sender : service;
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Only one property is declared, so its name is not looked at.
GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                      GError**, gpointer) {
    return g_variant_new_boolean(TRUE); // IsStatusNotifierHostRegistered
}

// The notification server's side of Notify, CloseNotification and
// GetCapabilities.
void on_notification_method(GDBusConnection* bus, const gchar*, const gchar*, const gchar*,
                            const gchar* method, GVariant* params,
                            GDBusMethodInvocation* invocation, gpointer data) {
    auto* panel = static_cast<Panel*>(data);
    const std::string name(method);
    if (name == "Notify") {
        const gchar *summary = nullptr, *body = nullptr;
        guint32 replaces = 0;
        GVariant* actions = nullptr;
        // The null places skip the application name, icon, hints and timeout. "&s" strings are
        // borrowed from params, while "@as" hands over a reference that is released below.
        g_variant_get(params, "(&su&s&s&s@asa{sv}i)", nullptr, &replaces, nullptr, &summary, &body,
                      &actions, nullptr, nullptr);
        json names = json::array();
        gsize count = 0;
        const gchar** strv = g_variant_get_strv(actions, &count);
        // Actions come as key, label, key, label; only the labels are kept. For ["default",
        // "Open", "x"] the loop takes "Open" and stops, since the last key has no label after it.
        for (gsize i = 0; i + 1 < count; i += 2) {
            names.push_back(strv[i + 1]);
        }
        // g_free releases only the array; its strings belong to actions, so actions is released
        // after the labels have been copied.
        g_free(strv);
        g_variant_unref(actions);
        // An open notification that is replaced keeps its id, and so its place in the list. A
        // replaces id that is 0 or no longer open gets a fresh one: with last_notification at 4
        // and notification 2 closed, replacing 2 yields 5.
        const guint32 id = replaces && panel->notifications.contains(replaces)
                               ? replaces
                               : ++panel->last_notification;
        panel->notifications[id] = {
            {"id", id}, {"summary", summary}, {"body", body}, {"actions", names}};
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    } else if (name == "CloseNotification") {
        guint32 id = 0;
        g_variant_get(params, "(u)", &id);
        // The signal goes out only for a notification that was open; closing an unknown id is
        // answered without one. Reason 3 is the protocol's code for a notification closed by a
        // CloseNotification call.
        if (panel->notifications.erase(id) > 0) {
            g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/Notifications",
                                          "org.freedesktop.Notifications", "NotificationClosed",
                                          g_variant_new("(uu)", id, 3u), nullptr);
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else { // GetCapabilities
        const gchar* caps[] = {"actions", "body", nullptr};
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(^as)", const_cast<gchar**>(caps)));
    }
}

// Runs once for each name acquired, and only the last one prints "ready", so the reader does not
// start while a requested name is still missing.
void on_acquired(GDBusConnection*, const gchar*, gpointer data) {
    if (--static_cast<Panel*>(data)->names_to_own == 0) {
        say({{"ready", true}});
    }
}

// GDBus calls this both when another process already holds the name and when the name or the
// connection is lost later, so it can also end a panel that was already serving.
void on_lost(GDBusConnection*, const gchar* name, gpointer data) {
    say({{"error", std::string("cannot own ") + name}});
    g_main_loop_quit(static_cast<Panel*>(data)->loop);
}

// A call on the item; the reply, or the error's text.
std::variant<GVariant*, std::string> call(Panel& panel, const char* path, const char* iface,
                                          const char* method, GVariant* params) {
    if (!panel.item) {
        // params arrives with a floating reference, which g_dbus_connection_call_sync would have
        // consumed. Sinking and releasing it here means the caller never frees params, whichever
        // way the call ends.
        g_variant_unref(g_variant_ref_sink(params));
        return std::string("no item registered");
    }
    GError* error = nullptr;
    // This blocks the main loop for up to 20 seconds. Registrations and Notify calls that arrive
    // meanwhile are handled only after the current request is done. A reply that is returned
    // belongs to the caller.
    GVariant* reply =
        g_dbus_connection_call_sync(panel.bus, panel.item->c_str(), path, iface, method, params,
                                    nullptr, G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, &error);
    if (!reply) {
        std::string text = error ? error->message : "unknown error";
        g_clear_error(&error);
        return text;
    }
    return reply;
}

// One dbusmenu node as JSON: the core's id (x-kestrovan-id, "-" for a
// separator), the label as shown (a doubled underscore shows as one), and the
// dbusmenu id that Event takes.
json menu_node(GVariant* node) {
    gint32 dbus_id = 0;
    GVariant* props = nullptr;
    GVariant* children = nullptr;
    g_variant_get(node, "(i@a{sv}@av)", &dbus_id, &props, &children);
    // These values stand when the node does not carry the property; an entry that says nothing
    // about "enabled" counts as enabled.
    json entry = {{"dbus_id", dbus_id}, {"id", ""}, {"label", ""}, {"enabled", true}};
    const gchar* text = nullptr;
    if (g_variant_lookup(props, "type", "&s", &text) && g_strcmp0(text, "separator") == 0) {
        entry["id"] = "-";
    }
    // Looked up after the type, so a separator that has an id of its own reports that id instead
    // of "-".
    if (g_variant_lookup(props, "x-kestrovan-id", "&s", &text)) {
        entry["id"] = text;
    }
    if (g_variant_lookup(props, "label", "&s", &text)) {
        std::string label;
        // Undoes the doubling of underscores: "send__message" becomes "send_message" and "____"
        // becomes "__". A single underscore is kept. Looking at p[1] stays within the string,
        // since at the last character it is the closing null.
        for (const char* p = text; *p; ++p) {
            label += *p;
            if (p[0] == '_' && p[1] == '_') {
                ++p;
            }
        }
        entry["label"] = label;
    }
    // GVariant writes a "b" as a gboolean, which is an int, so the variable cannot be a bool.
    gboolean enabled = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &enabled)) {
        entry["enabled"] = bool(enabled);
    }
    json kids = json::array();
    GVariantIter iter;
    g_variant_iter_init(&iter, children);
    GVariant* child = nullptr;
    // Each child comes out of its variant box with a new reference, which g_variant_iter_next does
    // not release on the next round.
    while (g_variant_iter_next(&iter, "v", &child)) {
        kids.push_back(menu_node(child));
        g_variant_unref(child);
    }
    entry["children"] = kids;
    // The strings looked up above point into props, so it is released only after they have been
    // copied into the entry.
    g_variant_unref(props);
    g_variant_unref(children);
    return entry;
}

std::variant<json, std::string> menu(Panel& panel) {
    // Parent 0 is the root, depth -1 asks for the whole tree, and an empty list of names asks for
    // all properties.
    auto reply = call(panel, "/StatusNotifierItem/Menu", "com.canonical.dbusmenu", "GetLayout",
                      g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (auto* error = std::get_if<std::string>(&reply)) {
        return *error;
    }
    GVariant* value = std::get<GVariant*>(reply);
    guint revision = 0;
    GVariant* root = nullptr;
    g_variant_get(value, "(u@(ia{sv}av))", &revision, &root);
    // The root is only a container, so the answer starts with its children.
    json tree = menu_node(root)["children"];
    g_variant_unref(root);
    g_variant_unref(value);
    return tree;
}

// Searches depth first, an entry before its children, and returns the first match. For an id that
// occurs more than once, such as "-", that is the first one in menu order.
std::optional<int> find_dbus_id(const json& entries, const std::string& core_id) {
    for (const auto& e : entries) {
        if (e["id"] == core_id) {
            return e["dbus_id"].get<int>();
        }
        if (auto inner = find_dbus_id(e["children"], core_id)) {
            return inner;
        }
    }
    return std::nullopt;
}

// How long the slowest of the calls on the app's main context took, sampled
// every 100 ms over `ms` milliseconds.
json latency(Panel& panel, long ms) {
    // Asked once, before sampling. If this call fails, has_app stays false and the result is the
    // same as for an absent application: "actions_ms" is null.
    GVariant* owned = g_dbus_connection_call_sync(
        panel.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", "ca.kestrovan.Desktop"), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    gboolean has_app = FALSE;
    if (owned) {
        g_variant_get(owned, "(b)", &has_app);
        g_variant_unref(owned);
    }
    // The monotonic clock counts microseconds. With ms at zero or below the loop does not run, and
    // the answer has 0 samples.
    const gint64 end = g_get_monotonic_time() + ms * 1000;
    double tooltip_worst = 0;
    double actions_worst = 0;
    int samples = 0;
    while (g_get_monotonic_time() < end) {
        const gint64 started = g_get_monotonic_time();
        auto reply = call(panel, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                          g_variant_new("(ss)", "org.kde.StatusNotifierItem", "ToolTip"));
        if (auto* error = std::get_if<std::string>(&reply)) {
            return {{"error", *error}};
        }
        g_variant_unref(std::get<GVariant*>(reply));
        const gint64 between = g_get_monotonic_time();
        GError* error = nullptr;
        GVariant* actions =
            !has_app ? nullptr
                     : g_dbus_connection_call_sync(panel.bus, "ca.kestrovan.Desktop",
                                                   "/ca/kestrovan/Desktop", "org.gtk.Actions",
                                                   "List", nullptr, G_VARIANT_TYPE("(as)"),
                                                   G_DBUS_CALL_FLAGS_NONE, 60000, nullptr, &error);
        // A missing reply is a failure only when the application was on the bus at the start. One
        // failed call ends the measurement, and the samples so far are dropped.
        if (has_app && !actions) {
            json out = {{"error", error ? error->message : "unknown error"}};
            g_clear_error(&error);
            return out;
        }
        if (actions) {
            g_variant_unref(actions);
        }
        const gint64 done = g_get_monotonic_time();
        tooltip_worst = std::max(tooltip_worst, static_cast<double>(between - started) / 1000);
        actions_worst = std::max(actions_worst, static_cast<double>(done - between) / 1000);
        ++samples;
        // The interval counts from the start of a sample. Calls that took 30 ms are followed by a
        // 70 ms sleep; after 130 ms the next sample starts at once, and the missed one is not made
        // up.
        const gint64 next = started + 100'000;
        if (next > done) {
            g_usleep(static_cast<gulong>(next - done));
        }
    }
    return {{"samples", samples},
            {"tooltip_ms", tooltip_worst},
            {"actions_ms", has_app ? json(actions_worst) : json(nullptr)}};
}

// Turns one request line into one JSON object. Plain words must match exactly; "latency " and
// "click " are prefixes whose remainder is the argument. Failures come back as an "error" object
// too, so each request gets its line.
json answer(Panel& panel, const std::string& line) {
    if (line == "item") {
        return {{"item", panel.item ? json(*panel.item) : json(nullptr)}};
    }
    if (line == "tooltip") {
        auto reply = call(panel, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                          g_variant_new("(ss)", "org.kde.StatusNotifierItem", "ToolTip"));
        if (auto* error = std::get_if<std::string>(&reply)) {
            return {{"error", *error}};
        }
        GVariant* value = std::get<GVariant*>(reply);
        GVariant* boxed = nullptr;
        // Properties.Get wraps its result in a variant. The tooltip inside is a structure whose
        // child 2 is the title; that text is borrowed from boxed, so the JSON copy is made before
        // boxed is released.
        g_variant_get(value, "(v)", &boxed);
        const gchar* title = nullptr;
        g_variant_get_child(boxed, 2, "&s", &title);
        json out = {{"tooltip", title ? title : ""}};
        g_variant_unref(boxed);
        g_variant_unref(value);
        return out;
    }
    if (line == "menu") {
        auto tree = menu(panel);
        if (auto* error = std::get_if<std::string>(&tree)) {
            return {{"error", *error}};
        }
        return {{"menu", std::get<json>(tree)}};
    }
    if (line == "notifications") {
        json open = json::array();
        for (const auto& [id, notification] : panel.notifications) {
            open.push_back(notification);
        }
        return {{"notifications", open}};
    }
    if (line.starts_with("latency ")) {
        // Text that is not a number is read as 0, which gives an answer with no samples.
        return latency(panel, std::strtol(line.c_str() + 8, nullptr, 10));
    }
    if (line.starts_with("click ")) {
        const std::string core_id = line.substr(6);
        // The layout is fetched anew for each click, because Event takes the dbusmenu id, which is
        // looked up here from the core's id in the current menu.
        auto tree = menu(panel);
        if (auto* error = std::get_if<std::string>(&tree)) {
            return {{"error", *error}};
        }
        auto dbus_id = find_dbus_id(std::get<json>(tree), core_id);
        if (!dbus_id) {
            return {{"error", "no menu entry " + core_id}};
        }
        auto reply =
            call(panel, "/StatusNotifierItem/Menu", "com.canonical.dbusmenu", "Event",
                 g_variant_new("(isvu)", *dbus_id, "clicked", g_variant_new_int32(0), guint32(0)));
        // "quit" may end the app before it answers; the click was delivered.
        if (auto* value = std::get_if<GVariant*>(&reply)) {
            g_variant_unref(*value);
        }
        return {{"clicked", core_id}};
    }
    return {{"error", "unknown request: " + line}};
}

gboolean on_stdin(GIOChannel* channel, GIOCondition, gpointer data) {
    auto* panel = static_cast<Panel*>(data);
    gchar* raw = nullptr;
    gsize length = 0;
    // Reads one line per call. The watch includes G_IO_HUP so that a closed input also wakes this
    // function, which then reads the end of file and stops the loop.
    GIOStatus status = g_io_channel_read_line(channel, &raw, &length, nullptr, nullptr);
    if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
        g_main_loop_quit(panel->loop);
        return G_SOURCE_REMOVE;
    }
    std::string line(raw ? raw : "");
    g_free(raw);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.pop_back();
    }
    // A blank line gets no answer, so a client must not wait for one.
    if (!line.empty()) {
        say(answer(*panel, line));
    }
    return G_SOURCE_CONTINUE;
}

} // namespace

int main(int argc, char** argv) {
    Panel panel;
    const bool notifications = argc > 1 && std::string(argv[1]) == "--notifications";
    GError* error = nullptr;
    panel.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!panel.bus) {
        say({{"error", error ? error->message : "no session bus"}});
        return 1;
    }
    static const char* xml = R"xml(<node>
      <interface name="org.kde.StatusNotifierWatcher">
        <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
        <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
      </interface></node>)xml";
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable = {&on_method, &on_property, nullptr, {}};
    // The object is registered before its name is requested, so a client that sees the name appear
    // finds the object in place. The notification server below keeps the same order.
    g_dbus_connection_register_object(panel.bus, "/StatusNotifierWatcher", node->interfaces[0],
                                      &vtable, &panel, nullptr, nullptr);
    // Created before the names are requested, because on_lost quits this loop.
    panel.loop = g_main_loop_new(nullptr, FALSE);
    GDBusNodeInfo* notify_node = nullptr;
    if (notifications) {
        notify_node = g_dbus_node_info_new_for_xml(kNotificationsXml, nullptr);
        static const GDBusInterfaceVTable notify_vtable = {
            &on_notification_method, nullptr, nullptr, {}};
        g_dbus_connection_register_object(panel.bus, "/org/freedesktop/Notifications",
                                          notify_node->interfaces[0], &notify_vtable, &panel,
                                          nullptr, nullptr);
        // Set before either name is requested; left at 1, the first acquisition would already
        // report "ready".
        panel.names_to_own = 2;
        g_bus_own_name_on_connection(panel.bus, "org.freedesktop.Notifications",
                                     G_BUS_NAME_OWNER_FLAGS_NONE, &on_acquired, &on_lost, &panel,
                                     nullptr);
    }
    g_bus_own_name_on_connection(panel.bus, "org.kde.StatusNotifierWatcher",
                                 G_BUS_NAME_OWNER_FLAGS_NONE, &on_acquired, &on_lost, &panel,
                                 nullptr);
    GIOChannel* input = g_io_channel_unix_new(0);
    // The watch is active as soon as the loop runs, independent of the names, so a client should
    // wait for "ready" before it sends requests.
    g_io_add_watch(input, GIOCondition(G_IO_IN | G_IO_HUP), &on_stdin, &panel);
    g_main_loop_run(panel.loop);
    g_io_channel_unref(input);
    g_main_loop_unref(panel.loop);
    g_dbus_node_info_unref(node);
    if (notify_node) {
        g_dbus_node_info_unref(notify_node);
    }
    g_object_unref(panel.bus);
    return 0;
}
