#pragma once
// The GTK main thread: where every GTK and WebKit call happens. Other threads
// hand work over with run_on_main.
#include <cassert>
#include <functional>

namespace kestrovan::platform {

// Records the calling thread as the main thread; called once at start.
void mark_main_thread();
bool on_main_thread();
// Stops a debug build when GTK is reached from another thread; the Shell
// methods that touch widgets, monitors or the notification table call it.
inline void assert_main_thread() {
    assert(on_main_thread() && "a GTK entry point was called off the main thread");
}
// Runs `fn` on the main loop: at once when called there, else queued.
void run_on_main(std::function<void()> fn);
// Queues `fn` for the main loop, also when called there: it never runs
// before this returns.
void post_to_main(std::function<void()> fn);

} // namespace kestrovan::platform
