#pragma once
// What the desktop says that matters to the pending poll: the network came
// back (GNetworkMonitor), the computer woke from sleep (logind's
// PrepareForSleep with false, on the system bus), and whether this session is
// locked (logind's LockedHint). Without a system bus only the network part
// works and the session reads as unlocked.
#include <functional>

typedef struct _GCancellable GCancellable;
typedef struct _GDBusProxy GDBusProxy;
typedef struct _GNetworkMonitor GNetworkMonitor;

namespace kestrovan::platform {

class WakeSignals {
public:
    // `on_wake` runs on the main thread when the network comes back or the
    // computer wakes.
    explicit WakeSignals(std::function<void()> on_wake);
    ~WakeSignals();
    WakeSignals(const WakeSignals&) = delete;
    WakeSignals& operator=(const WakeSignals&) = delete;

    // logind's last word on this session; no I/O (a cached property).
    bool session_locked() const;

    // Internal: the callbacks reach the object through these.
    void woke();
    void network_changed(bool available);
    void manager_ready(GDBusProxy* proxy);
    void session_ready(GDBusProxy* proxy);

private:
    std::function<void()> on_wake_;
    GCancellable* cancellable_ = nullptr;
    GNetworkMonitor* monitor_ = nullptr; // not owned
    unsigned long monitor_handler_ = 0;
    GDBusProxy* manager_ = nullptr;
    GDBusProxy* session_ = nullptr;
    bool network_available_ = true;
};

} // namespace kestrovan::platform
