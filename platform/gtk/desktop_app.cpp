#include "desktop_app.hpp"

#include "desktop_session.hpp"
#include "gtk_shell.hpp"
#include "kestrovan/app/application.hpp"
#include "kestrovan/app/autostart.hpp"
#include "kestrovan/app/http_transports.hpp"
#include "kestrovan/app/tray.hpp"
#include "kestrovan/platform/polkit_presence.hpp"
#include "kestrovan/platform/secret_service_keychain.hpp"
#include "kestrovan/platform/webui.hpp"
#include "main_thread.hpp"
#include "wake_signals.hpp"

#include <cstdlib>
#include <exception>
#include <expected>
#include <filesystem>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <iostream>
#include <memory>
#include <optional>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace kestrovan::platform {

namespace {

constexpr const char* kProductName = "Kestrovan Desktop";
constexpr const char* kProgramName = "kestrovan-desktop";
// Set by the build: names the installed icon and the desktop entry.
constexpr const char* kAppId = KESTROVAN_APP_ID;
constexpr std::size_t kContextStack = std::size_t{8} * 1024 * 1024;
constexpr int kFatalStatus = 101;
// Set by the build: the web inspector in debug builds only.
constexpr bool kDeveloperExtras = KESTROVAN_DEVELOPER_EXTRAS;
// WebDriver starts the app with this argument and puts the address its
// inspector server listens on into kInspectorVariable; automation needs both.
// Only the test build has automation: a driven app approves with the user's
// keyring, so the product refuses the argument.
constexpr std::string_view kAutomationArgument = "--automation";
constexpr bool kAutomationBuilt = KESTROVAN_TEST_HOOKS;
constexpr const char* kInspectorVariable = "WEBKIT_INSPECTOR_SERVER";
// WebKit opens a remote inspector, which can drive the pages, when either is set.
constexpr const char* kInspectorVariables[] = {kInspectorVariable, "WEBKIT_INSPECTOR_HTTP_SERVER"};
constexpr int kUsageStatus = 2;
#if KESTROVAN_TEST_HOOKS
// Tests set this to read page loads and commands from standard error.
constexpr const char* kTestReportVariable = "KESTROVAN_DESKTOP_TEST_REPORT";
// Tests point this at a folder of their own pages.
constexpr const char* kTestUiDirVariable = "KESTROVAN_DESKTOP_TEST_UI_DIR";
// Tests on a compositor with layer-shell (sway) set this to run the app as on
// one without it (GNOME).
constexpr const char* kTestNoLayerShellVariable = "KESTROVAN_DESKTOP_TEST_NO_LAYER_SHELL";
#endif

// Everything fixed at build time that the shell starts from.
struct DesktopContext {
    GtkShellConfig shell;
    // Automation only: the folder of the website data, removed at exit.
    std::optional<std::filesystem::path> throwaway_dir;
};

std::expected<DesktopContext, std::string> build_context(bool automation) {
    if (!find_ui_asset("index.html")) {
        return std::unexpected(std::string("the embedded UI has no index.html"));
    }
    DesktopContext context;
    context.shell.product_name = kProductName;
    context.shell.developer_extras = kDeveloperExtras;
    context.shell.automation = automation;
    if (automation) {
        // A test run never reads nor leaves the user's local storage.
        GError* error = nullptr;
        char* dir = g_dir_make_tmp("kestrovan-desktop-automation-XXXXXX", &error);
        if (!dir) {
            std::string text = error ? error->message : "unknown error";
            g_clear_error(&error);
            return std::unexpected("cannot create the throw-away data folder: " + text);
        }
        context.throwaway_dir = std::filesystem::path(dir);
        g_free(dir);
        context.shell.data_dir = (*context.throwaway_dir / "data").string();
        context.shell.cache_dir = (*context.throwaway_dir / "cache").string();
    } else {
        context.shell.data_dir = std::string(g_get_user_data_dir()) + "/" + kProgramName;
        context.shell.cache_dir = std::string(g_get_user_cache_dir()) + "/" + kProgramName;
    }
#if KESTROVAN_TEST_HOOKS
    if (automation) {
        return context; // WebDriver drives the embedded pages, without reports
    }
    const char* report = std::getenv(kTestReportVariable);
    context.shell.report_for_tests = report && std::string_view(report) == "1";
    const char* hide = std::getenv(kTestNoLayerShellVariable);
    context.shell.layer_shell_hidden = hide && std::string_view(hide) == "1";
    if (const char* dir = std::getenv(kTestUiDirVariable); dir && *dir) {
        context.shell.ui_dir = std::filesystem::path(dir);
    }
#endif
    return context;
}

struct ContextJob {
    bool automation = false;
    std::expected<DesktopContext, std::string> result = std::unexpected(std::string("not built"));
};

void* context_thread(void* data) {
    auto* job = static_cast<ContextJob*>(data);
    try {
        job->result = build_context(job->automation);
    } catch (const std::exception& e) {
        job->result = std::unexpected(std::string(e.what()));
    }
    return nullptr;
}

// Builds the context on its own thread with an 8 MiB stack and waits for it.
DesktopContext build_context_on_thread(bool automation) {
    ContextJob job;
    job.automation = automation;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStack);
    pthread_t thread;
    if (pthread_create(&thread, &attr, &context_thread, &job) != 0) {
        pthread_attr_destroy(&attr);
        std::cerr << kProgramName << ": failed to spawn the context thread with an 8 MiB stack\n";
        std::exit(kFatalStatus);
    }
    pthread_attr_destroy(&attr);
    pthread_setname_np(thread, "context");
    pthread_join(thread, nullptr);
    if (!job.result) {
        std::cerr << kProgramName
                  << ": the generated context failed during creation: " << job.result.error()
                  << "\n";
        std::exit(kFatalStatus);
    }
    return std::move(*job.result);
}

// WebKit's DMA-BUF renderer needs a GPU render node; without one (virtual
// displays, containers) pages stay blank, so its shared-memory path is used.
void choose_renderer() {
    if (std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER")) {
        return; // the user decided
    }
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
        if (entry.path().filename().string().starts_with("renderD")) {
            return;
        }
    }
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
}

// WebKit's memory pressure monitor in this process reads /proc/meminfo one
// byte per system call every one to five seconds, so that web processes can
// drop caches when the whole system runs short. The app's pages are small
// and mostly idle: that polling was the largest part of its idle CPU time.
void quiet_memory_monitor() {
    setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", 0); // unless the user decided
}

// A session that ends sends SIGTERM: leave the loop so pages and the web
// processes shut down in order.
gboolean on_terminate(gpointer data) {
    static_cast<GtkShell*>(data)->quit(0);
    return G_SOURCE_CONTINUE;
}

struct SetupJob {
    app::Application& application;
    GtkShell& shell;
    bool main_hidden = false;
    guint source = 0; // while queued
};

gboolean run_setup(gpointer data) {
    auto* job = static_cast<SetupJob*>(data);
    job->source = 0;
    const bool tray = job->application.setup();
    // Started at login without a tray, nothing could show the hidden window.
    if (job->main_hidden && !tray) {
        app::show_main(job->shell);
    }
    return G_SOURCE_REMOVE;
}

// Takes the automation argument out of argv. Automation needs the driver's
// inspector address as well, so that no ordinary start can enter it.
std::expected<bool, std::string> automation_requested(int& argc, char** argv) {
    bool requested = false;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (argv[i] == kAutomationArgument) {
            requested = true;
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    argv[argc] = nullptr;
    if (!requested) {
        return false;
    }
    if (!kAutomationBuilt) {
        return std::unexpected("unknown option " + std::string(kAutomationArgument));
    }
    const char* inspector = std::getenv(kInspectorVariable);
    if (!inspector || !*inspector) {
        return std::unexpected(std::string(kAutomationArgument) +
                               " is for a WebDriver session, which sets " + kInspectorVariable);
    }
    return true;
}

// GTK names the accessible application after the program file
// ("kestrovan-desktop"); screen readers should announce the product.
void name_accessible_application() {
    if (AtkObject* root = atk_get_root()) {
        ATK_OBJECT_GET_CLASS(root)->get_name = [](AtkObject*) -> const gchar* {
            return g_get_application_name();
        };
    }
}

bool started_at_login(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == app::kAutostartArgument) {
            return true;
        }
    }
    return false;
}

} // namespace

int run_desktop(int argc, char** argv) {
    auto automation = automation_requested(argc, argv);
    if (!automation) {
        std::cerr << kProgramName << ": " << automation.error() << "\n";
        return kUsageStatus;
    }
    // Before the web context exists, which reads them.
    if (!*automation) {
        for (const char* variable : kInspectorVariables) {
            unsetenv(variable);
        }
    }
    DesktopContext context = build_context_on_thread(*automation);
    struct RemoveOnExit {
        std::optional<std::filesystem::path> dir;
        ~RemoveOnExit() {
            std::error_code ec;
            if (dir) {
                std::filesystem::remove_all(*dir, ec);
            }
        }
    } throwaway{context.throwaway_dir};
    if (context.throwaway_dir) {
        std::cerr << kProgramName
                  << ": automation mode: WebDriver controls the windows; website data lives in "
                     "the throw-away folder "
                  << context.throwaway_dir->string() << "\n";
    }

    choose_renderer();
    quiet_memory_monitor();
    g_set_prgname(kProgramName);
    g_set_application_name(kProductName);
    // A second launch hands over to the running copy and ends. An automation
    // run has its own throw-away data and never hands over.
    SingleInstance instance;
    if (!*automation) {
        if (auto role = instance.claim(); !role) {
            std::cerr << kProgramName << ": " << role.error() << "\n";
        } else if (*role == SingleInstance::Role::Forwarded) {
            return 0;
        } else if (*role == SingleInstance::Role::HeldByAnother) {
            std::cerr << kProgramName << ": another program holds " << kApplicationId
                      << " on the session bus: " << instance.holder()
                      << "; not handing over to it\n";
            instance.notify_held();
            return 1;
        }
    }
    // Telling XTEST input apart needs the X input extension's device events.
    const bool wayland_session = on_wayland_session();
    if (wayland_session) {
        unsetenv("GDK_CORE_DEVICE_EVENTS");
    }
    SessionFacts facts;
    facts.gdk_backend = std::getenv("GDK_BACKEND");
    facts.display = std::getenv("DISPLAY");
    facts.wayland_session = wayland_session;
    const bool chosen = facts.gdk_backend && *facts.gdk_backend;
    facts.layer_shell =
        !chosen && !context.shell.layer_shell_hidden && wayland_offers_layer_shell();
    const DisplayPlan plan = plan_displays(facts);
    if (plan.backends) {
        gdk_set_allowed_backends(plan.backends->c_str());
    }
    if (!gtk_init_check(&argc, &argv)) {
        std::cerr << kProgramName << ": error while running Kestrovan Desktop: "
                  << "cannot open the display\n";
        return kFatalStatus;
    }
    // The toast's own X display; without it the desktop notification stands
    // in for the toast.
    GdkDisplay* toast_display = nullptr;
    if (plan.toast_display) {
        toast_display = gdk_display_open(plan.toast_display->c_str());
        if (!toast_display) {
            std::cerr << kProgramName << ": cannot open the X display " << *plan.toast_display
                      << " for the approval toast; desktop notifications stand in for it\n";
        }
    }
    mark_main_thread();
    gtk_window_set_default_icon_name(kAppId);
    name_accessible_application();

    // The session lives only in the system keychain.
    auto keychain = std::make_unique<SecretServiceKeychain>();
    auto presence = std::make_unique<PolkitPresence>();
    app::HttpTransports transports;
    GtkShell shell(context.shell);
    if (auto ready = shell.init(); !ready) {
        std::cerr << kProgramName << ": error while running Kestrovan Desktop: " << ready.error()
                  << "\n";
        return kFatalStatus;
    }
    // On XWayland every X client, sandboxed ones included, could click
    // Approve through XTEST; on a plain X session assistive tools use it.
    GdkDisplay* display = gdk_display_get_default();
    if (toast_display) {
        shell.set_toast_display(toast_display);
    }
    if (wayland_session &&
        ((display && std::string_view(G_OBJECT_TYPE_NAME(display)) == "GdkX11Display") ||
         toast_display)) {
        shell.ignore_synthetic_input();
    }
    app::Application application(app::Platform{*keychain, shell, transports, *presence});
    shell.attach(application);
    WakeSignals wake([&application] { application.wake_pending_watch(); });
    application.set_session_locked_probe([&wake] { return wake.session_locked(); });
    SetupJob setup{application, shell, started_at_login(argc, argv)};
    if (auto opened = shell.open_main_window(!setup.main_hidden); !opened) {
        std::cerr << kProgramName << ": error while running Kestrovan Desktop: " << opened.error()
                  << "\n";
        return kFatalStatus;
    }
    shell.report_backend();
    instance.on_activate([&shell] { app::show_main(shell); });
    // The sources and the hand-over point at the objects of this scope: they
    // go before those do (the setup step stays queued if the loop ended first).
    struct Detach {
        SingleInstance& instance;
        SetupJob& setup;
        std::vector<guint> signals;
        ~Detach() {
            instance.on_activate(nullptr);
            for (guint id : signals) {
                g_source_remove(id);
            }
            if (setup.source != 0) {
                g_source_remove(setup.source);
            }
        }
    } detach{instance, setup, {}};
    detach.signals.push_back(g_unix_signal_add(SIGTERM, &on_terminate, &shell));
    detach.signals.push_back(g_unix_signal_add(SIGINT, &on_terminate, &shell));
    // The setup step runs once the loop has started and the main window exists.
    setup.source = g_idle_add(&run_setup, &setup);
    gtk_main();
    return shell.exit_code();
}

} // namespace kestrovan::platform
