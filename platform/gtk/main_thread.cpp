/*
 * Hands closures to the thread that mark_main_thread recorded, which has to happen before the
 * other functions are used: run_on_main calls a closure at once on that thread and queues it on
 * the GLib main loop from others.
 */
#include "main_thread.hpp"

#include <atomic>
#include <functional>
#include <glib.h>
#include <thread>
#include <utility>

namespace kestrovan::platform {

namespace {
std::atomic<std::thread::id> g_main_id;

gboolean run_task(gpointer data) {
    auto* fn = static_cast<std::function<void()>*>(data);
    try {
        (*fn)();
    } catch (...) {
        // Nothing may unwind through the GLib main loop.
    }
    return G_SOURCE_REMOVE;
}

void drop_task(gpointer data) {
    delete static_cast<std::function<void()>*>(data);
}
} // namespace

void mark_main_thread() {
    g_main_id = std::this_thread::get_id();
}

bool on_main_thread() {
    return std::this_thread::get_id() == g_main_id.load();
}

void run_on_main(std::function<void()> fn) {
    if (on_main_thread()) {
        fn();
        return;
    }
    post_to_main(std::move(fn));
}

void post_to_main(std::function<void()> fn) {
    // GLib calls drop_task even if the source is removed before it ran, so the copy is freed
    // either way.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new std::function<void()>(std::move(fn)),
                    drop_task);
}

} // namespace kestrovan::platform
