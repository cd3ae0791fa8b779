#pragma once
// Private to the GTK shell: one window record and the GTK/WebKit signal
// handlers, shared by the files that make up the shell (gtk_shell.cpp,
// gtk_windows.cpp, page_channel.cpp, app_scheme.cpp).
#include "gtk_shell.hpp"
#include "reload_guard.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace kestrovan::platform {

struct GtkShell::Window {
    GtkShell* shell = nullptr;
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    bool resizable = true;
    bool layer = false; // a layer surface: the compositor places it
    std::function<bool()> on_close;
    ReloadGuard reloads; // automatic reloads after the web process died
};

// Signal handlers; `data` is the window's record unless said otherwise.
struct WindowCallbacks {
    // page_channel.cpp
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                               WebKitScriptMessageReply* reply, gpointer data);
    // gtk_windows.cpp
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
    static gboolean on_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason,
                                          gpointer data);
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
    static void on_destroy(GtkWidget*, gpointer data);
    static void on_map_changed(GtkWidget* widget, GdkEvent*, gpointer data);
    static gboolean on_layer_pressed(GtkWidget*, GdkEvent*, gpointer data);
    static gboolean on_quit_key(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer shell);
    // gtk_shell.cpp; `data` is the shell
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                      gpointer shell);
    static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer shell);
};

// The content manager of a new window's view: the page's message handler,
// connected to `w`, and the script that tells the page its window label.
WebKitUserContentManager* new_page_channel(GtkShell::Window& w);

} // namespace kestrovan::platform
