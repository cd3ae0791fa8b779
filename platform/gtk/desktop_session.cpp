#include "desktop_session.hpp"

#include <cstdlib>
#include <cstring>
#include <gio/gio.h>
#include <wayland-client.h>

namespace kestrovan::platform {

std::optional<std::string> preferred_backends(const char* gdk_backend, const char* display,
                                              bool wayland_has_layer_shell) {
    if (gdk_backend && *gdk_backend) {
        return std::nullopt;
    }
    if (wayland_has_layer_shell) {
        return std::string("wayland,*");
    }
    if (display && *display) {
        return std::string("x11,*");
    }
    return std::nullopt;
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
    // The running copy shows its window; the call must leave before this
    // process ends.
    g_application_activate(app_);
    if (GDBusConnection* bus = g_application_get_dbus_connection(app_)) {
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    }
    return Role::Forwarded;
}

} // namespace kestrovan::platform
