#include "desktop_session.hpp"

#include <gio/gio.h>

namespace kestrovan::platform {

std::optional<std::string> preferred_backends(const char* gdk_backend, const char* display) {
    if (gdk_backend && *gdk_backend) {
        return std::nullopt;
    }
    if (display && *display) {
        return std::string("x11,*");
    }
    return std::nullopt;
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
