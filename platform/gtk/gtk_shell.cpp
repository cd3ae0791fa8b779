#include "gtk_shell.hpp"

#include "kestrovan/platform/webui.hpp"
#include "main_thread.hpp"
#include "sni_tray.hpp"
#include "tray_glyph.hpp"

#include <cmath>
#include <gtk/gtk.h>
#include <iostream>
#include <webkit2/webkit2.h>

namespace kestrovan::platform {

namespace {

constexpr const char* kMessageHandler = "kestrovan";

std::unexpected<std::string> no_window(std::string_view label) {
    return std::unexpected("no window labelled " + std::string(label));
}

bool has_prefix(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

std::string scheme_of(std::string_view uri) {
    auto colon = uri.find(':');
    if (colon == std::string_view::npos) {
        return {};
    }
    std::string scheme(uri.substr(0, colon));
    for (auto& c : scheme) {
        c = static_cast<char>(g_ascii_tolower(c));
    }
    return scheme;
}

// The page-side call of an event, safe to evaluate: the name and the payload
// are JSON texts, and JSON is valid script.
std::string event_script(std::string_view event, const nlohmann::ordered_json& payload) {
    auto dump = [](const auto& j) {
        return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    return "window.__kestrovanEmit && window.__kestrovanEmit(" +
           dump(nlohmann::json(std::string(event))) + ", " + dump(payload) + ");";
}

} // namespace

bool is_app_uri(std::string_view uri) {
    // "kestrovan://app" followed by a path, a query, a fragment or nothing.
    if (!has_prefix(uri, kAppOrigin)) {
        return false;
    }
    auto rest = uri.substr(kAppOrigin.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

bool is_external_uri(std::string_view uri) {
    auto scheme = scheme_of(uri);
    return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

struct GtkShell::Window {
    GtkShell* shell = nullptr;
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    bool resizable = true;
    std::function<bool()> on_close;
};

struct WindowCallbacks {
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                               WebKitScriptMessageReply* reply, gpointer data) {
        auto* w = static_cast<GtkShell::Window*>(data);
        char* json = jsc_value_to_json(value, 0);
        w->shell->handle_message(*w, json, reply, jsc_value_get_context(value));
        g_free(json);
        return TRUE;
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer) {
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
            return FALSE; // responses of allowed navigations
        }
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(nav);
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const char* uri = webkit_uri_request_get_uri(request);
        std::string_view target = uri ? uri : "";
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_uri(target)) {
            webkit_policy_decision_use(decision);
            return TRUE;
        }
        // Everything else stays out of the app's views. A link the user
        // clicked goes to the default browser when it is a web, mail or
        // phone address.
        webkit_policy_decision_ignore(decision);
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

    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
        return nullptr; // pages never open windows of their own
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        auto* w = static_cast<GtkShell::Window*>(data);
        if (event == WEBKIT_LOAD_FINISHED) {
            w->shell->report("page-loaded " + w->label);
        }
    }

    static gboolean on_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason,
                                          gpointer data) {
        auto* w = static_cast<GtkShell::Window*>(data);
        std::cerr << "kestrovan-desktop: the page of window " << w->label
                  << " stopped; reloading it\n";
        webkit_web_view_reload(view);
        return FALSE;
    }

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
        auto* w = static_cast<GtkShell::Window*>(data);
        if (w->on_close) {
            auto handler = w->on_close; // may replace itself
            if (handler()) {
                return TRUE; // cancelled: the window stays
            }
        }
        return FALSE;
    }

    static void on_destroy(GtkWidget*, gpointer data) {
        auto* w = static_cast<GtkShell::Window*>(data);
        w->shell->window_destroyed(w->label);
    }

    static void on_map_changed(GtkWidget* widget, GdkEvent*, gpointer data) {
        auto* w = static_cast<GtkShell::Window*>(data);
        w->shell->report(
            std::string(gtk_widget_get_mapped(widget) ? "window-shown " : "window-hidden ") +
            w->label);
    }

    static gboolean on_quit_key(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) {
        static_cast<GtkShell*>(data)->quit(0);
        return TRUE;
    }
};

GtkShell::GtkShell(GtkShellConfig config) : config_(std::move(config)) {}

GtkShell::~GtkShell() {
    for (auto& [_, w] : windows_) {
        if (w->window) {
            g_signal_handlers_disconnect_by_data(w->window, w.get());
            g_signal_handlers_disconnect_by_data(w->view, w.get());
            g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(w->view),
                                                 w.get());
            gtk_widget_destroy(w->window);
        }
    }
    windows_.clear();
    if (context_) {
        g_object_unref(context_);
    }
}

void GtkShell::report(std::string_view line) const {
    if (config_.report_for_tests) {
        std::cerr << "kestrovan-desktop test: " << line << std::endl;
    }
}

void GtkShell::on_scheme_request(void* raw, void* data) {
    auto* self = static_cast<GtkShell*>(data);
    auto* request = static_cast<WebKitURISchemeRequest*>(raw);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::string request_path = path ? path : "/";
    GBytes* body = nullptr;
    std::string mime;
    if (uri && is_app_uri(uri)) {
        if (self->config_.ui_dir) {
            if (auto content = read_ui_file(*self->config_.ui_dir, request_path)) {
                auto* copy = new std::string(std::move(*content));
                body = g_bytes_new_with_free_func(
                    copy->data(), copy->size(),
                    [](gpointer p) { delete static_cast<std::string*>(p); }, copy);
                mime = mime_type_for(ui_relative_path(request_path).value_or("index.html"));
            }
        } else if (auto asset = find_ui_asset(request_path)) {
            body = g_bytes_new_static(asset->bytes.data(), asset->bytes.size());
            mime = asset->mime;
        }
    }
    const bool found = body != nullptr;
    if (!found) {
        static const char kNotFound[] = "not found";
        body = g_bytes_new_static(kNotFound, sizeof kNotFound - 1);
        mime = "text/plain; charset=utf-8";
    }
    const auto length = static_cast<gint64>(g_bytes_get_size(body));
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    g_bytes_unref(body);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
    g_object_unref(stream);
    // WebKit takes the bare type here; the files are UTF-8 either way.
    webkit_uri_scheme_response_set_content_type(response, mime.substr(0, mime.find(';')).c_str());
    if (!found) {
        webkit_uri_scheme_response_set_status(response, 404, "Not Found");
    }
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy",
                                std::string(content_security_policy()).c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    // With headers given, WebKit reads the type from them.
    soup_message_headers_append(headers, "Content-Type", mime.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers); // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

std::expected<void, std::string> GtkShell::init() {
    WebKitWebsiteDataManager* data =
        webkit_website_data_manager_new("base-data-directory", config_.data_dir.c_str(),
                                        "base-cache-directory", config_.cache_dir.c_str(), nullptr);
    if (!data) {
        return std::unexpected(std::string("cannot create the website data manager"));
    }
    context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_set_sandbox_enabled(context_, TRUE);
    webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(
        context_, std::string(kAppScheme).c_str(),
        reinterpret_cast<WebKitURISchemeRequestCallback>(&GtkShell::on_scheme_request), this,
        nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security,
                                                          std::string(kAppScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                                std::string(kAppScheme).c_str());
    return {};
}

std::expected<void, std::string> GtkShell::open_main_window() {
    app::WindowSpec spec;
    spec.label = "main";
    spec.title = config_.product_name;
    spec.width = 920;
    spec.height = 860;
    if (auto built = build_window(spec); !built) {
        return built;
    }
    Window* w = find("main");
    GdkGeometry hints{};
    hints.min_width = 680;
    hints.min_height = 600;
    gtk_window_set_geometry_hints(GTK_WINDOW(w->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    GtkAccelGroup* accel = gtk_accel_group_new();
    gtk_accel_group_connect(
        accel, GDK_KEY_q, GDK_CONTROL_MASK, GtkAccelFlags(0),
        g_cclosure_new(G_CALLBACK(&WindowCallbacks::on_quit_key), this, nullptr));
    gtk_window_add_accel_group(GTK_WINDOW(w->window), accel);
    g_object_unref(accel);
    return {};
}

void GtkShell::quit(int code) {
    run_on_main([this, code] {
        if (quitting_) {
            return;
        }
        quitting_ = true;
        exit_code_ = code;
        gtk_main_quit();
    });
}

void GtkShell::exit(int code) {
    quit(code);
}

GtkShell::Window* GtkShell::find(std::string_view label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
}

void GtkShell::window_destroyed(const std::string& label) {
    auto it = windows_.find(label);
    if (it == windows_.end()) {
        return;
    }
    auto owned = std::move(it->second);
    windows_.erase(it);
    // The view's objects may outlive this record for a moment: cut them loose.
    if (owned->view) {
        g_signal_handlers_disconnect_by_data(owned->view, owned.get());
        g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(owned->view),
                                             owned.get());
    }
    // Without the tray nothing brings a closed main window back: the app ends.
    if (label == "main") {
        quit(0);
    }
}

void GtkShell::handle_message(Window& w, const char* json, void* raw_reply, void* raw_context) {
    auto* reply = static_cast<WebKitScriptMessageReply*>(raw_reply);
    // Only the app's own pages may talk to the core.
    const char* uri = webkit_web_view_get_uri(w.view);
    if (!uri || !is_app_uri(uri)) {
        webkit_script_message_reply_return_error_message(reply, "refused: not an application page");
        return;
    }
    auto message = nlohmann::json::parse(json ? json : "", nullptr, false);
    if (message.is_discarded() || !message.is_object() || !message.contains("cmd") ||
        !message["cmd"].is_string()) {
        webkit_script_message_reply_return_error_message(reply,
                                                         "expected {cmd: NAME, args: {...}}");
        return;
    }
    nlohmann::json args = nlohmann::json::object();
    if (auto it = message.find("args"); it != message.end() && !it->is_null()) {
        if (!it->is_object()) {
            webkit_script_message_reply_return_error_message(reply, "args must be an object");
            return;
        }
        args = *it;
    }
    auto cmd = message["cmd"].get<std::string>();
    if (!app_ || !app_->is_command(cmd)) {
        webkit_script_message_reply_return_error_message(reply,
                                                         ("unknown command: " + cmd).c_str());
        return;
    }

    webkit_script_message_reply_ref(reply);
    auto* js_context = static_cast<JSCContext*>(g_object_ref(raw_context));
    auto send = [this, reply, js_context, cmd, label = w.label](app::CommandResult result) {
        if (result) {
            auto text = result->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            JSCValue* value = jsc_value_new_from_json(js_context, text.c_str());
            webkit_script_message_reply_return_value(reply, value);
            g_object_unref(value);
        } else {
            webkit_script_message_reply_return_error_message(reply, result.error().c_str());
        }
        report("command " + cmd + " " + label + (result ? " ok" : " err"));
        webkit_script_message_reply_unref(reply);
        g_object_unref(js_context);
    };
    // Sync commands reply before dispatch returns, here on the main thread;
    // the async one replies from its worker and is handed back to the main loop.
    auto replied = std::make_shared<bool>(false);
    try {
        app_->dispatch(cmd, args, w.label, [send, replied](app::CommandResult result) {
            run_on_main([send, replied, result = std::move(result)]() mutable {
                if (!*replied) {
                    *replied = true;
                    send(std::move(result));
                }
            });
        });
    } catch (const std::exception&) {
        run_on_main([send, replied, cmd]() mutable {
            if (!*replied) {
                *replied = true;
                send(std::unexpected("internal error in command " + cmd));
            }
        });
    }
}

std::expected<void, std::string> GtkShell::emit(std::optional<std::string> label,
                                                std::string_view event,
                                                const nlohmann::ordered_json& payload) {
    run_on_main([this, label = std::move(label), script = event_script(event, payload)] {
        for (auto& [l, w] : windows_) {
            if (label && l != *label) {
                continue;
            }
            const char* uri = webkit_web_view_get_uri(w->view);
            if (!uri || !is_app_uri(uri)) {
                continue;
            }
            webkit_web_view_evaluate_javascript(w->view, script.c_str(),
                                                static_cast<gssize>(script.size()), nullptr,
                                                nullptr, nullptr, nullptr, nullptr);
        }
    });
    return {};
}

std::expected<void, std::string> GtkShell::emit_all(std::string_view event,
                                                    const nlohmann::ordered_json& payload) {
    return emit(std::nullopt, event, payload);
}

std::expected<void, std::string> GtkShell::emit_to(std::string_view label, std::string_view event,
                                                   const nlohmann::ordered_json& payload) {
    return emit(std::string(label), event, payload);
}

bool GtkShell::has_window(std::string_view label) {
    return find(label) != nullptr;
}

std::expected<void, std::string> GtkShell::build_window(const app::WindowSpec& spec) {
    if (!context_) {
        return std::unexpected(std::string("the web context is not ready"));
    }
    if (find(spec.label)) {
        return std::unexpected("a window labelled " + spec.label + " already exists");
    }
    auto w = std::make_unique<Window>();
    w->shell = this;
    w->label = spec.label;
    w->resizable = spec.resizable;

    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* gw = GTK_WINDOW(win);
    gtk_window_set_title(gw, spec.title.c_str());
    gtk_window_set_default_size(gw, spec.width, spec.height);
    gtk_window_set_resizable(gw, spec.resizable);
    gtk_window_set_decorated(gw, spec.decorations);
    gtk_window_set_keep_above(gw, spec.always_on_top);
    gtk_window_set_skip_taskbar_hint(gw, spec.skip_taskbar);
    gtk_window_set_skip_pager_hint(gw, spec.skip_taskbar);
    if (!spec.focused) {
        gtk_window_set_focus_on_map(gw, FALSE);
    }
    if (spec.transparent) {
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(win))) {
            gtk_widget_set_visual(win, visual);
        }
        gtk_widget_set_app_paintable(win, TRUE);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler,
                                                                           nullptr);
    g_signal_connect(content, "script-message-with-reply-received::kestrovan",
                     G_CALLBACK(&WindowCallbacks::on_message), w.get());
    nlohmann::json label_json = spec.label;
    auto bootstrap = "window.__KESTROVAN__ = {window: " + label_json.dump() + "};";
    WebKitUserScript* script =
        webkit_user_script_new(bootstrap.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, config_.developer_extras);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    if (config_.report_for_tests) {
        webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    }
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                           "user-content-manager", content, "settings", settings,
                                           nullptr));
    g_object_unref(settings);
    g_object_unref(content);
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
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(w->view));
    if (!spec.resizable) {
        gtk_widget_set_size_request(GTK_WIDGET(w->view), spec.width, spec.height);
    }
    gtk_widget_show(GTK_WIDGET(w->view));

    g_signal_connect(win, "delete-event", G_CALLBACK(&WindowCallbacks::on_delete), w.get());
    g_signal_connect(win, "destroy", G_CALLBACK(&WindowCallbacks::on_destroy), w.get());
    g_signal_connect(win, "map-event", G_CALLBACK(&WindowCallbacks::on_map_changed), w.get());
    g_signal_connect(win, "unmap-event", G_CALLBACK(&WindowCallbacks::on_map_changed), w.get());
    w->window = win;

    auto page = std::string(kAppOrigin) + "/" + spec.page;
    webkit_web_view_load_uri(w->view, page.c_str());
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
    Window* w = find(label);
    if (!w) {
        return no_window(label);
    }
    gtk_widget_show(w->window);
    return {};
}

std::expected<void, std::string> GtkShell::hide_window(std::string_view label) {
    Window* w = find(label);
    if (!w) {
        return no_window(label);
    }
    gtk_widget_hide(w->window);
    return {};
}

std::expected<void, std::string> GtkShell::unminimize_window(std::string_view label) {
    Window* w = find(label);
    if (!w) {
        return no_window(label);
    }
    gtk_window_deiconify(GTK_WINDOW(w->window));
    return {};
}

std::expected<void, std::string> GtkShell::focus_window(std::string_view label) {
    Window* w = find(label);
    if (!w) {
        return no_window(label);
    }
    gtk_window_present(GTK_WINDOW(w->window));
    return {};
}

std::expected<void, std::string> GtkShell::set_window_size(std::string_view label, int width,
                                                           int height) {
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
    Window* w = find(label);
    if (!w) {
        return no_window(label);
    }
    // GTK places windows in logical pixels.
    const int scale = std::max(1, gtk_widget_get_scale_factor(w->window));
    gtk_window_move(GTK_WINDOW(w->window), static_cast<int>(std::lround(double(x) / scale)),
                    static_cast<int>(std::lround(double(y) / scale)));
    return {};
}

void GtkShell::on_close_requested(std::string_view label, std::function<bool()> handler) {
    if (Window* w = find(label)) {
        w->on_close = std::move(handler);
    }
}

namespace {
app::Monitor to_monitor(GdkMonitor* monitor) {
    GdkRectangle geometry{};
    gdk_monitor_get_geometry(monitor, &geometry);
    const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
    return app::Monitor{geometry.x * scale, geometry.y * scale, geometry.width * scale,
                        geometry.height * scale, double(scale)};
}
} // namespace

std::expected<std::optional<app::Monitor>, std::string> GtkShell::primary_monitor() {
    GdkDisplay* display = gdk_display_get_default();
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
    GdkDisplay* display = gdk_display_get_default();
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

std::expected<std::unique_ptr<app::TrayHost>, std::string>
GtkShell::create_tray(app::TrayIconSpec spec) {
    return create_sni_tray(std::move(spec), config_.product_name, TrayGlyph{tray_glyph_png()});
}

std::expected<void, std::string> GtkShell::open_url(std::string_view url) {
    GError* error = nullptr;
    std::string target(url);
    if (!g_app_info_launch_default_for_uri(target.c_str(), nullptr, &error)) {
        std::string text = error ? error->message : "unknown error";
        g_clear_error(&error);
        return std::unexpected("cannot open the browser: " + text);
    }
    return {};
}

} // namespace kestrovan::platform
