#pragma once
// How the app fits into the user's desktop session: which GDK backend it
// asks for, and one running copy per session under the application id.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

typedef struct _GApplication GApplication;

namespace kestrovan::platform {

inline constexpr const char* kApplicationId = "ca.kestrovan.Desktop";

// What the session offers, read before GTK opens a display.
struct SessionFacts {
    const char* gdk_backend = nullptr; // GDK_BACKEND: the user's choice
    const char* display = nullptr;     // DISPLAY: an X server (XWayland) is there
    bool wayland_session = false;      // WAYLAND_DISPLAY is set
    bool layer_shell = false;          // the Wayland compositor offers layer-shell
};

// Which displays the app opens.
struct DisplayPlan {
    // The GDK backends to allow; std::nullopt leaves GDK's own order.
    std::optional<std::string> backends;
    // An X display to open beside the main one, for the toast alone.
    std::optional<std::string> toast_display;
    bool operator==(const DisplayPlan&) const = default;
};

// The toast needs a place at the top right and to stay above: a layer-shell
// surface gives both where the compositor has it (sway, KDE); otherwise an X
// display (XWayland on GNOME) does, since GNOME's XWayland honours placement
// and keep-above. On a Wayland session the main window stays on Wayland and
// only the toast opens on the X display, as a second display: every X client
// could read the keys typed into an X window and press its buttons, and X
// windows come out smeared where mutter scales framebuffers. A backend the
// user chose is kept.
DisplayPlan plan_displays(const SessionFacts& facts);

// What can hold the approval toast, by the display it goes on (the toast's
// own X display where one was opened, else the app's display). On X11 a
// window places itself at the top right and stays above. On Wayland only a
// layer-shell surface can: an ordinary Wayland window is placed by the
// compositor (GNOME cascades it from the main window), is not kept above and
// may take the focus. There no toast window is opened at all, and the
// desktop notification of the request stands in for it.
enum class DisplayKind { X11, Wayland, Other };
enum class ToastSurface { PlacedWindow, LayerSurface, NotificationOnly };
ToastSurface toast_surface(DisplayKind display, bool layer_shell);

// Whether a Wayland compositor runs the session (WAYLAND_DISPLAY is set),
// whichever backend the app ends up on.
bool on_wayland_session();

// Whether the Wayland compositor named by WAYLAND_DISPLAY offers layer-shell:
// one round trip to read its globals. False without a Wayland display.
bool wayland_offers_layer_shell();

// Whether the program `their_exe` (read from /proc/PID/exe) is `our_exe`:
// the same path, also once a package upgrade replaced the file under the
// running copy (the kernel then adds " (deleted)").
bool same_program(std::string_view our_exe, std::string_view their_exe);

// One copy of the app per session, claimed on the session bus under the
// application id.
class SingleInstance {
public:
    // Forwarded: another copy of this program runs and was asked to show its
    // main window; this one should end. HeldByAnother: some other program
    // holds the id; this one should say so and end with an error.
    enum class Role { Primary, Forwarded, HeldByAnother };
    SingleInstance() = default;
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Claims the id; hands over only to a copy of this very program, found
    // by the process that owns the name. Without a session bus the app runs
    // as the only copy.
    std::expected<Role, std::string> claim();
    // After HeldByAnother: which process holds the id, for the message.
    const std::string& holder() const { return holder_; }
    // After HeldByAnother: a desktop notification that the app did not
    // start (best effort; a line on stderr says it too).
    void notify_held();
    // Called on the main loop when a later launch hands over.
    void on_activate(std::function<void()> handler) { activate_ = std::move(handler); }

private:
    static void activated(GApplication*, void* data);
    GApplication* app_ = nullptr;
    std::function<void()> activate_;
    std::string holder_;
};

} // namespace kestrovan::platform
