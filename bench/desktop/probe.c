// The bare window that kestrovan-desktop is measured against: one GTK window
// with one WebKitGTK web view loading a one-line page from a custom scheme,
// set up as the app sets up its main window, so that the difference is the
// app's own. Prints "loaded" on standard error when the page has loaded, then
// runs until killed.
//
// Copied from the app; keep in step with it:
// - the renderer choice and the memory monitor: choose_renderer() and
//   quiet_memory_monitor() in platform/gtk/desktop_app.cpp
// - the context: GtkShell::init() in platform/gtk/gtk_shell.cpp (a data
//   manager with its own data and cache folders, sandbox on, the document
//   viewer cache model, the scheme secure and CORS-enabled)
// - the view: GtkShell::build_window() in platform/gtk/gtk_windows.cpp (its
//   settings, a user content manager of its own) and the main window's size
//   from GtkShell::open_main_window() in platform/gtk/gtk_shell.cpp
#include <dirent.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <webkit2/webkit2.h>

static const char kPage[] = "<!doctype html><title>probe</title><p>Hello.</p>";

static void serve(WebKitURISchemeRequest* request, gpointer data) {
    (void)data;
    GInputStream* body = g_memory_input_stream_new_from_data(kPage, sizeof kPage - 1, NULL);
    webkit_uri_scheme_request_finish(request, body, sizeof kPage - 1, "text/html");
    g_object_unref(body);
}

static void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    (void)view;
    (void)data;
    if (event == WEBKIT_LOAD_FINISHED) {
        fprintf(stderr, "loaded\n");
    }
}

// Without a GPU render node the DMA-BUF renderer leaves pages blank: the app
// turns it off then, and so does the probe.
static void choose_renderer(void) {
    if (getenv("WEBKIT_DISABLE_DMABUF_RENDERER")) {
        return;
    }
    DIR* dri = opendir("/dev/dri");
    if (dri) {
        for (struct dirent* e = readdir(dri); e; e = readdir(dri)) {
            if (strncmp(e->d_name, "renderD", 7) == 0) {
                closedir(dri);
                return;
            }
        }
        closedir(dri);
    }
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
}

int main(int argc, char** argv) {
    choose_renderer();
    setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", 0);
    gtk_init(&argc, &argv);
    char* data_dir = g_build_filename(g_get_user_data_dir(), "bench-probe", NULL);
    char* cache_dir = g_build_filename(g_get_user_cache_dir(), "bench-probe", NULL);
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", data_dir, "base-cache-directory", cache_dir, NULL);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_set_sandbox_enabled(context, TRUE);
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(context, "probe", serve, NULL, NULL);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "probe");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "probe");

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 920, 860);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    // run.sh starts the app with its test report on, which turns this on.
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", content, "settings",
                                              settings, NULL));
    g_object_unref(settings);
    g_object_unref(content);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load), NULL);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "probe://app/");
    gtk_widget_show_all(window);
    gtk_main();
    g_free(data_dir);
    g_free(cache_dir);
    return 0;
}
