#include "desktop_session.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <gio/gio.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unistd.h>
#include <wayland-client.h>

namespace kestrovan::platform {

DisplayPlan plan_displays(const SessionFacts& facts) {
    const auto set = [](const char* value) { return value && *value; };
    if (set(facts.gdk_backend)) {
        return {};
    }
    if (facts.layer_shell) {
        return {"wayland,*", std::nullopt};
    }
    if (!set(facts.display)) {
        return {};
    }
    if (facts.wayland_session) {
        // The X backend stays allowed, or GDK could not open the X display.
        return {"wayland,x11", std::string(facts.display)};
    }
    return {"x11,*", std::nullopt};
}

ToastSurface toast_surface(DisplayKind display, bool layer_shell) {
    switch (display) {
    case DisplayKind::Wayland:
        return layer_shell ? ToastSurface::LayerSurface : ToastSurface::NotificationOnly;
    case DisplayKind::X11:
    case DisplayKind::Other:
        break;
    }
    return ToastSurface::PlacedWindow;
}

namespace {

void on_global(void* data, wl_registry*, uint32_t, const char* interface, uint32_t) {
    if (std::strcmp(interface, "zwlr_layer_shell_v1") == 0) {
        *static_cast<bool*>(data) = true;
    }
}

void on_global_remove(void*, wl_registry*, uint32_t) {}

} // namespace

bool on_wayland_session() {
    const char* name = std::getenv("WAYLAND_DISPLAY");
    return name && *name;
}

bool wayland_offers_layer_shell() {
    // wl_display_connect(nullptr) would fall back to "wayland-0": ask only
    // when the session names a Wayland display.
    const char* name = std::getenv("WAYLAND_DISPLAY");
    if (!name || !*name) {
        return false;
    }
    wl_display* display = wl_display_connect(nullptr);
    if (!display) {
        return false;
    }
    bool found = false;
    static const wl_registry_listener listener = {on_global, on_global_remove};
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &listener, &found);
    wl_display_roundtrip(display);
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    return found;
}

SingleInstance::~SingleInstance() {
    if (app_) {
        g_object_unref(app_);
    }
}

void SingleInstance::activated(GApplication*, void* data) {
    auto* self = static_cast<SingleInstance*>(data);
    if (self->activate_) {
        self->activate_();
    }
}

bool same_program(std::string_view our_exe, std::string_view their_exe) {
    constexpr std::string_view kDeleted = " (deleted)";
    if (our_exe.empty()) {
        return false;
    }
    if (their_exe.ends_with(kDeleted)) {
        their_exe.remove_suffix(kDeleted.size());
    }
    return their_exe == our_exe;
}

namespace {

constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";
constexpr int kCallTimeoutMs = 5000;

std::string exe_of(const std::string& proc) {
    char buffer[4096];
    const ssize_t n = readlink((proc + "/exe").c_str(), buffer, sizeof buffer);
    return n > 0 && static_cast<std::size_t>(n) < sizeof buffer ? std::string(buffer, n)
                                                                : std::string();
}

// A call to the bus itself; nullptr when it fails.
GVariant* ask_bus(GDBusConnection* bus, const char* method, const char* name, const char* reply) {
    return g_dbus_connection_call_sync(bus, kBusName, kBusPath, kBusName, method,
                                       g_variant_new("(s)", name), G_VARIANT_TYPE(reply),
                                       G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
}

// The running copy's unique name when the process that owns `name` runs this
// very program; else a description of the holder.
std::expected<std::string, std::string> owner_if_ours(GDBusConnection* bus, const char* name) {
    GVariant* owner = ask_bus(bus, "GetNameOwner", name, "(s)");
    if (!owner) {
        return std::unexpected(std::string("an unknown process"));
    }
    const gchar* unique = nullptr;
    g_variant_get(owner, "(&s)", &unique);
    std::string unique_name = unique;
    g_variant_unref(owner);
    // Asked of the unique name, so that the check and the hand-over reach
    // the same connection even if the well-known name changes hands.
    GVariant* pid_reply = ask_bus(bus, "GetConnectionUnixProcessID", unique_name.c_str(), "(u)");
    if (!pid_reply) {
        return std::unexpected("the connection " + unique_name + " of an unknown process");
    }
    guint32 pid = 0;
    g_variant_get(pid_reply, "(u)", &pid);
    g_variant_unref(pid_reply);
    const std::string theirs = exe_of("/proc/" + std::to_string(pid));
    if (same_program(exe_of("/proc/self"), theirs)) {
        return unique_name;
    }
    gchar* shown = g_strescape(theirs.empty() ? "unreadable" : theirs.c_str(), nullptr);
    std::string who = "process " + std::to_string(pid) + " (" + shown + ")";
    g_free(shown);
    return std::unexpected(who);
}

// Asks the running copy to show its main window, as a later launch of a
// GApplication does, but of the connection that was checked. No answer is
// awaited: the running copy may be busy.
void activate(GDBusConnection* bus, const std::string& unique_name) {
    gchar* path = g_strdup_printf("/%s", kApplicationId);
    g_strdelimit(path, ".", '/');
    GDBusMessage* message = g_dbus_message_new_method_call(
        unique_name.c_str(), path, "org.freedesktop.Application", "Activate");
    g_free(path);
    g_dbus_message_set_body(
        message,
        g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)));
    g_dbus_message_set_flags(message, G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
    g_dbus_connection_send_message(bus, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    g_object_unref(message);
    // The call must leave before this process ends.
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
}

} // namespace

std::expected<SingleInstance::Role, std::string> SingleInstance::claim() {
    app_ = g_application_new(kApplicationId, G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(app_, "activate", G_CALLBACK(&SingleInstance::activated), this);
    GError* error = nullptr;
    if (!g_application_register(app_, nullptr, &error)) {
        std::string text = error ? error->message : "unknown error";
        g_clear_error(&error);
        return std::unexpected("cannot register " + std::string(kApplicationId) + ": " + text);
    }
    if (!g_application_get_is_remote(app_)) {
        return Role::Primary;
    }
    // Whoever owns the id would be handed the launch and this copy would
    // end: a program posing as the app would then stand in for it.
    GDBusConnection* bus = g_application_get_dbus_connection(app_);
    if (!bus) {
        return std::unexpected(std::string("no session bus connection"));
    }
    auto owner = owner_if_ours(bus, kApplicationId);
    if (!owner) {
        holder_ = owner.error();
        return Role::HeldByAnother;
    }
    activate(bus, *owner);
    return Role::Forwarded;
}

void SingleInstance::notify_held() {
    GDBusConnection* bus = app_ ? g_application_get_dbus_connection(app_) : nullptr;
    if (!bus) {
        return;
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(2));
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications", "Notify",
        g_variant_new("(susss@asa{sv}i)", "Kestrovan Desktop", 0u, kApplicationId,
                      "Kestrovan Desktop did not start",
                      "Another program holds its name on the session bus and could pose as it. "
                      "Approve nothing it shows; log out and in again to end it.",
                      g_variant_new_strv(nullptr, 0), &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
    if (reply) {
        g_variant_unref(reply);
    }
}

} // namespace kestrovan::platform
