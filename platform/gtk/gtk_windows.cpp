// Windows and monitors: each window is a GtkWindow holding one web view on
// the app's pages; monitors are reported in physical pixels.
#include "desktop_session.hpp"
#include "gtk_window.hpp"
#include "kestrovan/app/platform.hpp"
#include "main_thread.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <expected>
#include <functional>
#include <gdk/gdkx.h>
#include <gtk-layer-shell/gtk-layer-shell.h>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrovan::platform {

namespace {

// A null display ends up as Other, so build_window and active_monitor can pass toast_display() on
// without a check of their own.
DisplayKind display_kind(GdkDisplay* display) {
    const std::string_view type = display ? G_OBJECT_TYPE_NAME(display) : "";
    if (type == "GdkWaylandDisplay") {
        return DisplayKind::Wayland;
    }
    return type == "GdkX11Display" ? DisplayKind::X11 : DisplayKind::Other;
}

std::unexpected<std::string> no_window(std::string_view label) {
    return std::unexpected("no window labelled " + std::string(label));
}

// Button and key events, which press the pages' controls.
bool presses(GdkEventType type) {
    // GDK sends the double and triple click types in addition to the plain presses; without them
    // here, part of a refused double click would still reach the page.
    switch (type) {
    case GDK_BUTTON_PRESS:
    case GDK_2BUTTON_PRESS:
    case GDK_3BUTTON_PRESS:
    case GDK_BUTTON_RELEASE:
    case GDK_KEY_PRESS:
    case GDK_KEY_RELEASE:
        return true;
    default:
        return false;
    }
}

// Narrower than presses(): a key event comes from a keyboard, which could not match the device
// that last moved the pointer.
bool is_button(GdkEventType type) {
    return type == GDK_BUTTON_PRESS || type == GDK_2BUTTON_PRESS || type == GDK_3BUTTON_PRESS ||
           type == GDK_BUTTON_RELEASE;
}

std::string device_name(GdkDevice* device) {
    // Both a missing device and a device without a name end in the fallback, since a std::string
    // must not be built from a null pointer.
    const char* name = device ? gdk_device_get_name(device) : nullptr;
    return name ? name : "an unnamed device";
}

// The X server names the devices that XTEST input comes from "... XTEST
// pointer" and "... XTEST keyboard"; an event another client sent is marked.
std::optional<std::string> made_up_by_a_client(GdkEvent* event) {
    if (event->any.send_event) {
        return std::string("a sent event");
    }
    // The source device is the one behind the event. The master pointer merges the input of
    // several devices, so its name would not tell XTEST input apart.
    GdkDevice* source = gdk_event_get_source_device(event);
    const char* name = source ? gdk_device_get_name(source) : nullptr;
    if (name && std::string_view(name).find("XTEST") != std::string_view::npos) {
        return std::string(name);
    }
    return std::nullopt;
}

// GTK opens its inspector on Ctrl+Shift+D or I once a user setting (which
// any program of the user can write) allows it; from there the web
// inspector can be turned on and the core called from the page's console.
// Stopping the signal keeps the class handler from running.
gboolean refuse_interactive_debugging(GtkWindow* window, gboolean, gpointer) {
    g_signal_stop_emission_by_name(window, "enable-debugging");
    return FALSE;
}

} // namespace

// Switching the setting off once would not last if something turned it on later, so the notify
// handler switches it back on each change.
void keep_developer_extras_off(WebKitSettings* settings) {
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    g_signal_connect(settings, "notify::enable-developer-extras",
                     G_CALLBACK(+[](WebKitSettings* s, GParamSpec*, gpointer) {
                         if (webkit_settings_get_enable_developer_extras(s)) {
                             // This change notifies again; the check above then reads FALSE and
                             // leaves the setting alone, which ends the cycle.
                             webkit_settings_set_enable_developer_extras(s, FALSE);
                         }
                     }),
                     nullptr);
}

// The monitor queries and the choice of the toast's surface both ask here, so they speak of the
// same display. The result can still be null when there is no default display.
GdkDisplay* GtkShell::toast_display() const {
    return toast_display_ ? toast_display_ : gdk_display_get_default();
}

void GtkShell::ignore_synthetic_input() {
    synthetic_input_ignored_ = true;
    // This replaces GTK's own handler for the whole process: an event reaches the widgets through
    // the gtk_main_do_event call at the end or not at all. The shell is passed as a bare pointer,
    // so it must outlive event delivery.
    gdk_event_handler_set(
        [](GdkEvent* event, gpointer data) {
            auto* shell = static_cast<GtkShell*>(data);
            // XTEST's device form presses as a real device (the server's
            // mouse) with no mark: on an X display a button press is taken
            // only from the device that last moved the pointer for real.
            const bool on_x =
                event->any.window && GDK_IS_X11_DISPLAY(gdk_window_get_display(event->any.window));
            if (on_x && event->type == GDK_MOTION_NOTIFY && !made_up_by_a_client(event)) {
                shell->pointer_moved_by_ = gdk_event_get_source_device(event);
            }
            if (presses(event->type)) {
                auto source = made_up_by_a_client(event);
                // After device A has moved the pointer, a press from A passes, while a press from
                // B is dropped and reported under B's name until B moves the pointer itself. Keys
                // skip this test.
                if (!source && on_x && is_button(event->type) &&
                    gdk_event_get_source_device(event) != shell->pointer_moved_by_) {
                    source = device_name(gdk_event_get_source_device(event));
                }
                if (source) {
                    // An event often lands on a child GdkWindow inside the view, so it is traced
                    // up to the toplevel before it is compared with the windows' own.
                    GdkWindow* top =
                        event->any.window ? gdk_window_get_toplevel(event->any.window) : nullptr;
                    std::string label = "other";
                    for (const auto& [name, w] : shell->windows_) {
                        // A window that is not realized yet has a null GdkWindow; testing `top`
                        // first keeps an event without a window from matching it.
                        if (top && gtk_widget_get_window(w->window) == top) {
                            label = name;
                        }
                    }
                    shell->report("input ignored " + label + " from " + *source);
                    // Returning before gtk_main_do_event is what drops the event.
                    return;
                }
            }
            gtk_main_do_event(event);
        },
        this, nullptr);
}

gboolean WindowCallbacks::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                           WebKitPolicyDecisionType type, gpointer) {
    // The cast below holds for navigation and new-window decisions alone, so responses have to
    // leave first. FALSE hands them to WebKit's default handling.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        return FALSE; // responses of allowed navigations
    }
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    std::string_view target = uri ? uri : "";
    // A new-window request fails this test even for an app address, so pages cannot use one to get
    // a second view.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_uri(target)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // Everything else stays out of the app's views. A link the user
    // clicked goes to the default browser when it is a web, mail or
    // phone address.
    webkit_policy_decision_ignore(decision);
    // Without the gesture test a page's script could open the browser by itself, simply by setting
    // its location.
    if (is_external_uri(target) && webkit_navigation_action_is_user_gesture(action)) {
        GError* error = nullptr;
        if (!g_app_info_launch_default_for_uri(uri, nullptr, &error)) {
            std::cerr << "kestrovan-desktop: cannot open a link in the browser: "
                      << (error ? error->message : "unknown error") << "\n";
            g_clear_error(&error);
        }
    }
    return TRUE;
}

GtkWidget* WindowCallbacks::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr; // pages never open windows of their own
}

void WindowCallbacks::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* w = static_cast<GtkShell::Window*>(data);
    // WebKit sends FINISHED after a failed load too, so this line reports that loading has ended,
    // not that it succeeded.
    if (event == WEBKIT_LOAD_FINISHED) {
        w->shell->report("page-loaded " + w->label);
    }
}

gboolean WindowCallbacks::on_process_terminated(WebKitWebView* view,
                                                WebKitWebProcessTerminationReason, gpointer data) {
    auto* w = static_cast<GtkShell::Window*>(data);
    if (w->reloads.allow(ReloadGuard::Clock::now())) {
        std::cerr << "kestrovan-desktop: the page of window " << w->label
                  << " stopped; reloading it\n";
        webkit_web_view_reload(view);
        return FALSE;
    }
    // Content that kills the web process on load would otherwise spin the CPU.
    std::cerr << "kestrovan-desktop: the page of window " << w->label
              << " keeps stopping; showing an error page\n";
    // The view may have no address, or one outside the app; the error page then stands in for the
    // app's root.
    const char* uri = webkit_web_view_get_uri(view);
    const std::string page_uri = uri && is_app_uri(uri) ? uri : std::string(kAppOrigin) + "/";
    const std::string html = crashed_page_html(page_uri);
    // The error page is loaded under page_uri, so the view goes on reporting an app address
    // although the content is local HTML.
    webkit_web_view_load_alternate_html(view, html.c_str(), page_uri.c_str(), nullptr);
    return FALSE;
}

// A handler that returns true vetoes the close. With false, or with no handler, GTK goes on to
// destroy the window, which leads through on_destroy to window_destroyed.
gboolean WindowCallbacks::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<GtkShell::Window*>(data);
    if (w->on_close) {
        auto handler = w->on_close; // may replace itself
        if (handler()) {
            return TRUE; // cancelled: the window stays
        }
    }
    return FALSE;
}

void WindowCallbacks::on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<GtkShell::Window*>(data);
    // This call frees the record that `w` points to, so nothing may use `w` after it.
    w->shell->window_destroyed(w->label);
}

void WindowCallbacks::on_map_changed(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* w = static_cast<GtkShell::Window*>(data);
    // The state is read from the widget, not from the event, so one handler serves both the map
    // and the unmap signal.
    const bool mapped = gtk_widget_get_mapped(widget);
    if (w->layer && !mapped) {
        // Shown again later, it appears without the keyboard.
        gtk_layer_set_keyboard_mode(GTK_WINDOW(widget), GTK_LAYER_SHELL_KEYBOARD_MODE_NONE);
    }
    w->shell->report(std::string(mapped ? "window-shown " : "window-hidden ") + w->label);
}

gboolean WindowCallbacks::on_layer_pressed(GtkWidget*, GdkEvent*, gpointer data) {
    // The user clicked into the layer surface: from now on the compositor may
    // give it the keyboard. The click itself goes on to the page.
    GtkWindow* window = GTK_WINDOW(static_cast<GtkShell::Window*>(data)->window);
    if (gtk_layer_get_keyboard_mode(window) != GTK_LAYER_SHELL_KEYBOARD_MODE_ON_DEMAND) {
        gtk_layer_set_keyboard_mode(window, GTK_LAYER_SHELL_KEYBOARD_MODE_ON_DEMAND);
    }
    return FALSE;
}

gboolean WindowCallbacks::on_quit_key(GtkAccelGroup*, GObject*, guint, GdkModifierType,
                                      gpointer data) {
    static_cast<GtkShell*>(data)->quit(0);
    return TRUE;
}

// The pointer is borrowed from windows_ and ends with the window. Look the label up again after
// running anything that may close it.
GtkShell::Window* GtkShell::find(std::string_view label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
}

void GtkShell::window_destroyed(const std::string& label) {
    auto it = windows_.find(label);
    if (it == windows_.end()) {
        return;
    }
    // on_destroy passes the record's own label by reference. Holding the record here keeps that
    // string alive after the erase, up to the comparison with "main" below.
    auto owned = std::move(it->second);
    windows_.erase(it);
    // The view's objects may outlive this record for a moment: cut them loose.
    if (owned->view) {
        // The handlers were connected with the record's address as their data, so matching on it
        // cuts them all, including the message handler from new_page_channel. Otherwise a late
        // page message would reach a freed record.
        g_signal_handlers_disconnect_by_data(owned->view, owned.get());
        g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(owned->view),
                                             owned.get());
    }
    // A destroyed main window cannot come back: the app ends.
    if (label == "main") {
        quit(0);
    }
}

bool GtkShell::has_window(std::string_view label) {
    assert_main_thread();
    return find(label) != nullptr;
}

// The refusals come before any GTK object is made, so an error leaves nothing to clean up. The
// signals get the record's raw address, which stays the same when the unique_ptr moves into
// windows_ at the end.
std::expected<void, std::string> GtkShell::build_window(const app::WindowSpec& spec) {
    assert_main_thread();
    if (!context_) {
        return std::unexpected(std::string("the web context is not ready"));
    }
    if (find(spec.label)) {
        return std::unexpected("a window labelled " + spec.label + " already exists");
    }
    // A window without top_right counts as a placed one and skips the question. For the others the
    // display kind and layer-shell support decide, and layer_shell_hidden makes that support look
    // absent.
    const ToastSurface surface =
        spec.top_right ? toast_surface(display_kind(toast_display()),
                                       gtk_layer_is_supported() && !config_.layer_shell_hidden)
                       : ToastSurface::PlacedWindow;
    if (surface == ToastSurface::NotificationOnly) {
        return std::unexpected(std::string(
            "this desktop cannot hold it at the top right; the desktop notification stands in"));
    }
    auto w = std::make_unique<Window>();
    w->shell = this;
    w->label = spec.label;
    w->resizable = spec.resizable;

    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* gw = GTK_WINDOW(win);
    if (spec.top_right && toast_display_) {
        // The screen has to be chosen before the window is realized and before its visual is
        // looked up further down, as a visual belongs to one screen.
        gtk_window_set_screen(gw, gdk_display_get_default_screen(toast_display_));
    }
    gtk_window_set_title(gw, spec.title.c_str());
    gtk_window_set_default_size(gw, spec.width, spec.height);
    gtk_window_set_resizable(gw, spec.resizable);
    gtk_window_set_decorated(gw, spec.decorations);
    gtk_window_set_keep_above(gw, spec.always_on_top);
    gtk_window_set_skip_taskbar_hint(gw, spec.skip_taskbar);
    gtk_window_set_skip_pager_hint(gw, spec.skip_taskbar);
    // Layer shell has to be set up before the window is realized, so this block stays ahead of the
    // first show.
    if (surface == ToastSurface::LayerSurface) {
        // On Wayland a window cannot place itself or stay above others: a
        // layer surface of the compositor's overlay layer can.
        gtk_layer_init_for_window(gw);
        gtk_layer_set_namespace(gw, "ca.kestrovan.Desktop.toast");
        gtk_layer_set_layer(gw, GTK_LAYER_SHELL_LAYER_OVERLAY);
        gtk_layer_set_anchor(gw, GTK_LAYER_SHELL_EDGE_TOP, TRUE);
        gtk_layer_set_anchor(gw, GTK_LAYER_SHELL_EDGE_RIGHT, TRUE);
        gtk_layer_set_margin(gw, GTK_LAYER_SHELL_EDGE_TOP, spec.top_right->top);
        gtk_layer_set_margin(gw, GTK_LAYER_SHELL_EDGE_RIGHT, spec.top_right->right);
        // No keyboard while it appears: some compositors (sway 1.7) hand an
        // on-demand surface the keyboard as soon as it maps, which takes it
        // from the window the user types in. A click into it turns on-demand
        // on (Tab, Escape work from then); hidden, it goes back to none.
        gtk_layer_set_keyboard_mode(gw, GTK_LAYER_SHELL_KEYBOARD_MODE_NONE);
        if (GdkDisplay* display = gdk_display_get_default()) {
            // Wayland often names no primary monitor; a null monitor leaves the choice of output
            // to the compositor.
            gtk_layer_set_monitor(gw, gdk_display_get_primary_monitor(display));
        }
        w->layer = true;
    }
    if (!spec.focused) {
        gtk_window_set_focus_on_map(gw, FALSE);
    }
    if (spec.notification) {
        // Screen readers and other assistive tools go by this role to treat the window as a
        // notification, not as an ordinary frame.
        if (AtkObject* accessible = gtk_widget_get_accessible(win)) {
            atk_object_set_role(accessible, ATK_ROLE_NOTIFICATION);
        }
    }
    // Both sides must exceed twice the margin. A width of 40 with a margin of 20 would leave a
    // content area 0 wide, and no click could reach the page.
    if (spec.shadow_margin > 0 && spec.width > 2 * spec.shadow_margin &&
        spec.height > 2 * spec.shadow_margin) {
        // The page draws a shadow in the band along the edges; a click there
        // goes to the window below, as it would for a shadow the compositor drew.
        const int m = spec.shadow_margin;
        // With a width of 400, a height of 200 and a margin of 20, clicks count from (20, 20) over
        // an area of 360 by 160.
        const cairo_rectangle_int_t content{m, m, spec.width - 2 * m, spec.height - 2 * m};
        cairo_region_t* region = cairo_region_create_rectangle(&content);
        gtk_widget_input_shape_combine_region(win, region);
        cairo_region_destroy(region);
    }
    if (spec.transparent) {
        // See-through pixels need a visual with an alpha channel, set before the window is
        // realized. Where the screen offers none, the window keeps its usual visual.
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(win))) {
            gtk_widget_set_visual(win, visual);
        }
        // Stops GTK from painting the theme's background behind the page.
        gtk_widget_set_app_paintable(win, TRUE);
    }

    // The view takes its content manager at construction and cannot change it later, so the
    // channel and its start script have to be ready first.
    WebKitUserContentManager* content = new_page_channel(*w);
    WebKitSettings* settings = webkit_settings_new();
    if (config_.developer_extras) {
        webkit_settings_set_enable_developer_extras(settings, TRUE);
    } else {
        keep_developer_extras_off(settings);
        g_signal_connect(win, "enable-debugging", G_CALLBACK(&refuse_interactive_debugging),
                         nullptr);
    }
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    if (config_.report_for_tests) {
        webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    }
    w->view = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content, "settings",
        settings, "is-controlled-by-automation", gboolean(config_.automation), nullptr));
    // The view holds its own references to the settings and the content manager, so the ones from
    // their creation are given up here.
    g_object_unref(settings);
    g_object_unref(content);
    // The view paints an opaque background of its own, so a transparent window alone would not
    // show what lies behind it.
    if (spec.transparent) {
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(w->view, &clear);
    }
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(&WindowCallbacks::on_decide_policy),
                     w.get());
    g_signal_connect(w->view, "create", G_CALLBACK(&WindowCallbacks::on_create), w.get());
    g_signal_connect(w->view, "load-changed", G_CALLBACK(&WindowCallbacks::on_load_changed),
                     w.get());
    g_signal_connect(w->view, "web-process-terminated",
                     G_CALLBACK(&WindowCallbacks::on_process_terminated), w.get());
    // The container takes over the view's floating reference. w->view is therefore a borrowed
    // pointer, valid while the window's widgets live.
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(w->view));
    // GTK sizes a window that cannot be resized by what its content asks for and not by the
    // default size, so the view has to ask for the wanted size.
    if (!spec.resizable) {
        gtk_widget_set_size_request(GTK_WIDGET(w->view), spec.width, spec.height);
    }
    // This shows the view inside its window; the window itself stays hidden until spec.visible or
    // show_window shows it.
    gtk_widget_show(GTK_WIDGET(w->view));

    g_signal_connect(win, "delete-event", G_CALLBACK(&WindowCallbacks::on_delete), w.get());
    g_signal_connect(win, "destroy", G_CALLBACK(&WindowCallbacks::on_destroy), w.get());
    g_signal_connect(win, "map-event", G_CALLBACK(&WindowCallbacks::on_map_changed), w.get());
    g_signal_connect(win, "unmap-event", G_CALLBACK(&WindowCallbacks::on_map_changed), w.get());
    if (w->layer) {
        // Before the view's own handler, which takes the click.
        g_signal_connect(w->view, "button-press-event",
                         G_CALLBACK(&WindowCallbacks::on_layer_pressed), w.get());
    }
    w->window = win;

    auto page = std::string(kAppOrigin) + "/" + spec.page;
    webkit_web_view_load_uri(w->view, page.c_str());
    // `w` is empty after the move, so the code below goes through this pointer. A window that is
    // not visible still loads its page.
    Window* raw = w.get();
    windows_.emplace(spec.label, std::move(w));
    if (spec.visible) {
        gtk_widget_show(raw->window);
        if (spec.focused) {
            gtk_window_present(GTK_WINDOW(raw->window));
        }
    }
    return {};
}

std::expected<void, std::string> GtkShell::show_window(std::string_view label) {
    assert_main_thread();
    Window* w = find(label);
    if (!w) {
        return no_window(label);
    }
    gtk_widget_show(w->window);
    return {};
}

// An unknown label is passed over in silence here, unlike in the methods that return an error.
void GtkShell::set_accessible_name(std::string_view label, std::string_view name) {
    Window* w = find(label);
    if (!w) {
        return;
    }
    if (AtkObject* accessible = gtk_widget_get_accessible(w->window)) {
        atk_object_set_name(accessible, std::string(name).c_str());
    }
}

std::expected<void, std::string> GtkShell::hide_window(std::string_view label) {
    assert_main_thread();
    Window* w = find(label);
    if (!w) {
        return no_window(label);
    }
    // Hiding keeps the window, its page and its record, so show_window can bring them back. For a
    // layer surface the unmap also takes the keyboard away, in on_map_changed.
    gtk_widget_hide(w->window);
    return {};
}

std::expected<void, std::string> GtkShell::minimize_window(std::string_view label) {
    assert_main_thread();
    Window* w = find(label);
    if (!w) {
        return no_window(label);
    }
    gtk_window_iconify(GTK_WINDOW(w->window));
    return {};
}

std::expected<void, std::string> GtkShell::unminimize_window(std::string_view label) {
    assert_main_thread();
    Window* w = find(label);
    if (!w) {
        return no_window(label);
    }
    gtk_window_deiconify(GTK_WINDOW(w->window));
    return {};
}

std::expected<void, std::string> GtkShell::focus_window(std::string_view label) {
    assert_main_thread();
    Window* w = find(label);
    if (!w) {
        return no_window(label);
    }
    // Presenting also shows a hidden window and restores a minimized one, which a plain show does
    // not do for the latter.
    gtk_window_present(GTK_WINDOW(w->window));
    return {};
}

std::expected<void, std::string> GtkShell::set_window_size(std::string_view label, int width,
                                                           int height) {
    assert_main_thread();
    Window* w = find(label);
    if (!w) {
        return no_window(label);
    }
    if (!w->resizable) {
        // A fixed-size window takes the size of its content.
        gtk_widget_set_size_request(GTK_WIDGET(w->view), width, height);
    }
    gtk_window_resize(GTK_WINDOW(w->window), width, height);
    return {};
}

std::expected<void, std::string> GtkShell::set_window_position(std::string_view label, int x,
                                                               int y) {
    assert_main_thread();
    Window* w = find(label);
    if (!w) {
        return no_window(label);
    }
    if (w->layer) {
        return {}; // anchored to its corner
    }
    // GTK places windows in logical pixels.
    const int scale = std::max(1, gtk_widget_get_scale_factor(w->window));
    gtk_window_move(GTK_WINDOW(w->window), static_cast<int>(std::lround(double(x) / scale)),
                    static_cast<int>(std::lround(double(y) / scale)));
    return {};
}

// A second handler replaces the first, and an unknown label is ignored. The handler is stored in
// the window's record, so a window built anew under the same label needs it set again.
void GtkShell::on_close_requested(std::string_view label, std::function<bool()> handler) {
    assert_main_thread();
    if (Window* w = find(label)) {
        w->on_close = std::move(handler);
    }
}

namespace {
// GDK gives logical pixels. A monitor at x = 1280 of 1280 by 720 with a scale of 2 is reported at
// 2560, as 2560 by 1440; set_window_position divides by the scale again.
app::Monitor to_monitor(GdkMonitor* monitor) {
    GdkRectangle geometry{};
    gdk_monitor_get_geometry(monitor, &geometry);
    const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
    return app::Monitor{geometry.x * scale, geometry.y * scale, geometry.width * scale,
                        geometry.height * scale, double(scale)};
}
} // namespace

// There are three outcomes: an error without a display, an empty optional when the display names
// no primary monitor, and otherwise the monitor.
std::expected<std::optional<app::Monitor>, std::string> GtkShell::primary_monitor() {
    assert_main_thread();
    GdkDisplay* display = toast_display();
    if (!display) {
        return std::unexpected(std::string("no display"));
    }
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor) {
        return std::optional<app::Monitor>();
    }
    return std::optional<app::Monitor>(to_monitor(monitor));
}

std::expected<std::vector<app::Monitor>, std::string> GtkShell::monitors() {
    assert_main_thread();
    GdkDisplay* display = toast_display();
    if (!display) {
        return std::unexpected(std::string("no display"));
    }
    std::vector<app::Monitor> out;
    const int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i) {
        if (GdkMonitor* monitor = gdk_display_get_monitor(display, i)) {
            out.push_back(to_monitor(monitor));
        }
    }
    return out;
}

namespace {
// The monitor holding the X11 window `xid`; nullptr when the window is gone.
GdkMonitor* monitor_of_x_window(GdkDisplay* display, unsigned long xid) {
    // The window belongs to another program and can vanish between any two calls. Without the
    // trap, the resulting X error would end the process.
    gdk_x11_display_error_trap_push(display);
    GdkMonitor* monitor = nullptr;
    if (GdkWindow* window = gdk_x11_window_foreign_new_for_display(display, xid)) {
        monitor = gdk_display_get_monitor_at_window(display, window);
        g_object_unref(window);
    }
    // The pop waits for the server's answers to the calls above, so their errors are counted too.
    // Each push needs its pop, so do not return early between them.
    return gdk_x11_display_error_trap_pop(display) == 0 ? monitor : nullptr;
}
} // namespace

std::optional<app::Monitor> GtkShell::active_monitor() {
    // Only an X display tells where other windows and the pointer are.
    GdkDisplay* display = toast_display();
    if (display_kind(display) != DisplayKind::X11) {
        return std::nullopt;
    }
    GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
    GdkAtom type{};
    gint format = 0;
    gint length = 0;
    guchar* data = nullptr;
    unsigned long active = 0;
    // Xlib hands over 32-bit items as C longs, so on a 64-bit system one window id takes 8 bytes,
    // not 4. That is why the length is held against sizeof(unsigned long).
    if (gdk_property_get(root, gdk_atom_intern_static_string("_NET_ACTIVE_WINDOW"), GDK_NONE, 0, 1,
                         FALSE, &type, &format, &length, &data) &&
        data && format == 32 && length >= int(sizeof(unsigned long))) {
        std::memcpy(&active, data, sizeof active);
    }
    g_free(data);
    // The id stays 0 when the property is missing or no window is active. That case, and an id
    // whose window is gone, go on to the pointer's position.
    if (active != 0) {
        if (GdkMonitor* monitor = monitor_of_x_window(display, active)) {
            return to_monitor(monitor);
        }
    }
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    if (!pointer) {
        return std::nullopt;
    }
    int x = 0;
    int y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // For a point outside every monitor GDK picks a nearby one, so a pointer in a gap of the
    // layout still gives an answer.
    if (GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y)) {
        return to_monitor(monitor);
    }
    return std::nullopt;
}

void GtkShell::on_monitors_changed(std::function<void()> handler) {
    // Read before the assignment fills the field: the signals are connected along with the first
    // handler, and a later call swaps the handler without connecting them twice.
    const bool first = !monitors_changed_;
    monitors_changed_ = std::move(handler);
    GdkDisplay* display = toast_display();
    if (!first || !display) {
        return;
    }
    // GDK reports a change while it is still updating its list: act once it
    // is done, and once for a burst of changes.
    auto changed = +[](GdkDisplay*, GdkMonitor*, gpointer data) {
        auto* shell = static_cast<GtkShell*>(data);
        // A nonzero id means a call is already queued. Three monitor signals in a row thus queue
        // one idle call, which runs the handler once.
        if (shell->monitors_change_source_ != 0) {
            return;
        }
        shell->monitors_change_source_ = g_idle_add(
            +[](gpointer data) -> gboolean {
                auto* shell = static_cast<GtkShell*>(data);
                // Cleared before the handler runs, so that a change arriving during it queues
                // another call and is not lost.
                shell->monitors_change_source_ = 0;
                if (shell->monitors_changed_) {
                    shell->monitors_changed_();
                }
                return G_SOURCE_REMOVE;
            },
            shell);
    };
    g_signal_connect(display, "monitor-added", G_CALLBACK(changed), this);
    g_signal_connect(display, "monitor-removed", G_CALLBACK(changed), this);
}

} // namespace kestrovan::platform
