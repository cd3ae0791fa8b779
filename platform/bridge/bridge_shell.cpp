/*
 * Keeps the whole desktop shell as data in memory: window calls edit a map of records, and tray,
 * opened URLs and exit code are stored for state_json() to report. Events take another path:
 * emit() turns them into text frames and queues them on matching subscriptions, where take()
 * collects them from another thread. One mutex guards the records, each subscription has its own,
 * and a third guards the main runner. Handlers given by the core are copied out and called with no
 * lock held, so they may call back into the shell.
 */
#include "bridge_shell.hpp"

#include "kestrovan/app/platform.hpp"

#include <chrono>
#include <expected>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrovan::platform {

// A frame that arrives after close() is dropped, so an emit racing with an unsubscribe does no
// harm.
void EventSubscription::push(std::string frame) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            return;
        }
        frames_.push_back(std::move(frame));
    }
    cv_.notify_all();
}

// Returns early as soon as a frame is queued or the subscription closes. An empty result can mean
// a timeout or a close, and closed() tells them apart.
std::vector<std::string> EventSubscription::take(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The predicate is checked before waiting, so frames pushed between two calls are returned at
    // once and spurious wakeups are ignored.
    cv_.wait_for(lock, timeout, [&] { return closed_ || !frames_.empty(); });
    std::vector<std::string> out(std::make_move_iterator(frames_.begin()),
                                 std::make_move_iterator(frames_.end()));
    frames_.clear();
    return out;
}

void EventSubscription::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        frames_.clear();
    }
    // Wakes a take() that is still waiting, so its thread need not sit out the timeout.
    cv_.notify_all();
}

bool EventSubscription::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

// Event "ping" with payload {"n":1} gives "event: ping", then "data: {"n":1}", then a blank line
// that ends the event. The event name goes in unescaped, so it must hold no line break.
std::string sse_frame(std::string_view event, const nlohmann::ordered_json& payload) {
    // dump() escapes line feeds inside strings, so the data is one line.
    std::string frame = "event: ";
    frame += event;
    frame += "\ndata: ";
    // Invalid UTF-8 in a string becomes the replacement character; with the default handler dump()
    // would throw.
    frame += payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    frame += "\n\n";
    return frame;
}

namespace {

// Recurses into submenus. A separator carries only its own key, and an item without a submenu gets
// an empty "children" array.
nlohmann::ordered_json menu_json(const app::MenuModel& menu) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& item : menu) {
        if (item.separator) {
            out.push_back({{"separator", true}});
            continue;
        }
        out.push_back({{"id", item.id},
                       {"text", item.text},
                       {"enabled", item.enabled},
                       {"children", menu_json(item.children)}});
    }
    return out;
}

std::unexpected<std::string> no_window(std::string_view label) {
    return std::unexpected("no window labelled " + std::string(label));
}

} // namespace

// Writes the core's tray changes into the shell's record. It holds a plain reference, so the shell
// must outlive it; destroying it leaves the record in place.
class BridgeTray final : public app::TrayHost {
public:
    explicit BridgeTray(BridgeShell& shell) : shell_(shell) {}
    std::expected<void, std::string> set_tooltip(std::string_view text) override {
        std::lock_guard lock(shell_.mutex_);
        if (shell_.tray_) {
            shell_.tray_->tooltip = text;
        }
        return {};
    }
    std::expected<void, std::string> set_menu(const app::MenuModel& menu) override {
        std::lock_guard lock(shell_.mutex_);
        if (shell_.tray_) {
            shell_.tray_->menu = menu;
        }
        return {};
    }
    std::expected<void, std::string> set_needs_attention(bool) override {
        return {}; // the browser page shows the pending count itself
    }

private:
    BridgeShell& shell_;
};

// Replaces an existing "main" record, including its close handler.
void BridgeShell::open_main_window() {
    std::lock_guard lock(mutex_);
    Window main;
    main.visible = true;
    main.focused = true;
    main.width = 920;
    main.height = 860;
    // Centred on the simulated monitor: (1920 - 920) / 2 = 500 across and (1080 - 860) / 2 = 110
    // down.
    main.x = (kMonitor.width - main.width) / 2;
    main.y = (kMonitor.height - main.height) / 2;
    windows_["main"] = std::move(main);
}

// The new stream gets only events emitted from now on; earlier ones are not replayed.
std::shared_ptr<EventSubscription> BridgeShell::subscribe(std::string label) {
    auto sub = std::make_shared<EventSubscription>(std::move(label));
    std::lock_guard lock(mutex_);
    subscriptions_.push_back(sub);
    return sub;
}

void BridgeShell::unsubscribe(const std::shared_ptr<EventSubscription>& sub) {
    // Closing first wakes a waiting take(). An emit that still finds the subscription in the list
    // before the erase pushes into a closed queue, which ignores it.
    sub->close();
    std::lock_guard lock(mutex_);
    std::erase(subscriptions_, sub);
}

// Taken under one lock, so windows, tray and exit code belong to the same moment.
nlohmann::ordered_json BridgeShell::state_json() const {
    std::lock_guard lock(mutex_);
    nlohmann::ordered_json out;
    out["opened_urls"] = opened_urls_;
    auto windows = nlohmann::ordered_json::object();
    for (const auto& [label, w] : windows_) {
        windows[label] = {{"visible", w.visible}, {"focused", w.focused}, {"x", w.x}, {"y", w.y},
                          {"width", w.width},     {"height", w.height}};
    }
    out["windows"] = std::move(windows);
    if (tray_) {
        out["tray"] = {{"tooltip", tray_->tooltip}, {"menu", menu_json(tray_->menu)}};
    } else {
        out["tray"] = nullptr;
    }
    // Null until exit() is called or the main window closes, which keeps "still running" apart
    // from exit code 0.
    out["exit_code"] = exit_code_ ? nlohmann::ordered_json(*exit_code_) : nullptr;
    return out;
}

bool BridgeShell::request_close(const std::string& label) {
    std::function<bool()> handler;
    {
        std::lock_guard lock(mutex_);
        auto* w = find(label);
        if (!w) {
            return false;
        }
        // Copied so it can run after the lock is released: a handler that calls hide_window(), for
        // example, would otherwise lock the same non-recursive mutex twice.
        handler = w->on_close;
    }
    if (handler && handler()) {
        return false; // the handler cancelled the close
    }
    std::lock_guard lock(mutex_);
    // Erases by label because the pointer found earlier is not to be relied on once the lock was
    // released.
    windows_.erase(label);
    // An exit code already recorded wins: after exit(3), closing "main" still reports 3.
    if (label == "main" && !exit_code_) {
        exit_code_ = 0; // the app ends with its main window
    }
    return true;
}

// True means that a tray exists, even if it has no click handler. The handler runs unlocked, as in
// request_close().
bool BridgeShell::tray_click(const std::string& id) {
    std::function<void(const std::string&)> handler;
    {
        std::lock_guard lock(mutex_);
        if (!tray_) {
            return false;
        }
        handler = tray_->on_menu_click;
    }
    if (handler) {
        handler(id);
    }
    return true;
}

// No label means every subscription. An event that matches no subscription is still a success.
std::expected<void, std::string> BridgeShell::emit(std::optional<std::string_view> label,
                                                   std::string_view event,
                                                   const nlohmann::ordered_json& payload) {
    // Built once, before locking, and then copied to each receiver.
    auto frame = sse_frame(event, payload);
    std::lock_guard lock(mutex_);
    for (const auto& sub : subscriptions_) {
        if (!label || sub->label() == *label) {
            // Takes the subscription's mutex while holding the shell's. The subscription never
            // calls the shell, so the order cannot reverse, and push() only queues, so a slow page
            // does not hold up the others.
            sub->push(frame);
        }
    }
    return {};
}

std::expected<void, std::string> BridgeShell::emit_all(std::string_view event,
                                                       const nlohmann::ordered_json& payload) {
    return emit(std::nullopt, event, payload);
}

std::expected<void, std::string> BridgeShell::emit_to(std::string_view label,
                                                      std::string_view event,
                                                      const nlohmann::ordered_json& payload) {
    return emit(label, event, payload);
}

// The pointer is good only while the lock is held, since request_close() may erase the record
// afterwards.
BridgeShell::Window* BridgeShell::find(std::string_view label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : &it->second;
}

bool BridgeShell::has_window(std::string_view label) {
    std::lock_guard lock(mutex_);
    return find(label) != nullptr;
}

std::expected<void, std::string> BridgeShell::build_window(const app::WindowSpec& spec) {
    std::lock_guard lock(mutex_);
    if (find(spec.label)) {
        return std::unexpected("a window labelled " + spec.label + " already exists");
    }
    Window w;
    w.visible = spec.visible;
    // A window built hidden does not get the focus even if the spec asks for it, and then the
    // current holder keeps it.
    w.focused = spec.visible && spec.focused;
    w.width = spec.width;
    w.height = spec.height;
    if (w.focused) {
        for (auto& [_, other] : windows_) {
            other.focused = false;
        }
    }
    windows_.emplace(spec.label, std::move(w));
    return {};
}

// Leaves the focus alone. To show and focus a window, call this before focus_window(), which gives
// no focus to a hidden one.
std::expected<void, std::string> BridgeShell::show_window(std::string_view label) {
    std::lock_guard lock(mutex_);
    auto* w = find(label);
    if (!w) {
        return no_window(label);
    }
    w->visible = true;
    return {};
}

std::expected<void, std::string> BridgeShell::hide_window(std::string_view label) {
    std::lock_guard lock(mutex_);
    auto* w = find(label);
    if (!w) {
        return no_window(label);
    }
    w->visible = false;
    // The focus passes to no other window, so afterwards none may be focused.
    w->focused = false;
    return {};
}

std::expected<void, std::string> BridgeShell::unminimize_window(std::string_view label) {
    std::lock_guard lock(mutex_);
    auto* w = find(label);
    if (!w) {
        return no_window(label);
    }
    w->minimized = false;
    return {};
}

std::expected<void, std::string> BridgeShell::minimize_window(std::string_view label) {
    std::lock_guard lock(mutex_);
    auto* w = find(label);
    if (!w) {
        return no_window(label);
    }
    w->minimized = true;
    return {};
}

std::expected<void, std::string> BridgeShell::focus_window(std::string_view label) {
    std::lock_guard lock(mutex_);
    auto* w = find(label);
    if (!w) {
        return no_window(label);
    }
    // The old holder loses the focus even when the target is hidden, in which case no window has
    // it.
    for (auto& [_, other] : windows_) {
        other.focused = false;
    }
    // A hidden window cannot hold the focus.
    w->focused = w->visible;
    return {};
}

std::expected<void, std::string> BridgeShell::set_window_size(std::string_view label, int width,
                                                              int height) {
    std::lock_guard lock(mutex_);
    auto* w = find(label);
    if (!w) {
        return no_window(label);
    }
    w->width = width;
    w->height = height;
    return {};
}

std::expected<void, std::string> BridgeShell::set_window_position(std::string_view label, int x,
                                                                  int y) {
    std::lock_guard lock(mutex_);
    auto* w = find(label);
    if (!w) {
        return no_window(label);
    }
    w->x = x;
    w->y = y;
    return {};
}

// A later handler replaces the earlier one, and an unknown label is ignored. The handler returns
// true to keep the window open.
void BridgeShell::on_close_requested(std::string_view label, std::function<bool()> handler) {
    std::lock_guard lock(mutex_);
    if (auto* w = find(label)) {
        w->on_close = std::move(handler);
    }
}

std::expected<std::optional<app::Monitor>, std::string> BridgeShell::primary_monitor() {
    return std::optional<app::Monitor>(kMonitor);
}

std::expected<std::vector<app::Monitor>, std::string> BridgeShell::monitors() {
    return std::vector<app::Monitor>{kMonitor};
}

std::expected<std::unique_ptr<app::TrayHost>, std::string>
BridgeShell::create_tray(app::TrayIconSpec spec) {
    std::lock_guard lock(mutex_);
    // The record is not cleared again, so one shell can create a tray only once.
    if (tray_) {
        return std::unexpected(std::string("a tray icon already exists"));
    }
    tray_ = Tray{std::move(spec.id), std::move(spec.tooltip), std::move(spec.menu),
                 std::move(spec.on_menu_click), std::move(spec.on_activate)};
    return std::make_unique<BridgeTray>(*this);
}

// Opens nothing: the URL is appended to the record, in call order and with duplicates kept.
std::expected<void, std::string> BridgeShell::open_url(std::string_view url) {
    std::lock_guard lock(mutex_);
    opened_urls_.emplace_back(url);
    return {};
}

// Only records the code; the process keeps running. A later call overwrites an earlier one.
void BridgeShell::exit(int code) {
    std::lock_guard lock(mutex_);
    exit_code_ = code;
}

// The browser page tells of new requests itself.
std::expected<void, std::string> BridgeShell::notify(app::Notification) {
    return std::unexpected(std::string("no desktop notifications in the browser bridge"));
}

// Nothing to withdraw, as notify() refuses every notification.
void BridgeShell::withdraw_notification(std::string_view) {}

void BridgeShell::set_main_runner(std::function<void(std::function<void()>)> post) {
    std::lock_guard lock(runner_mutex_);
    main_runner_ = std::move(post);
}

void BridgeShell::run_on_main(std::function<void()> task) {
    // Held during the call, so once set_main_runner(nullptr) returns, no thread is still inside
    // the old runner. The runner must therefore only queue the task: run in place, a task that
    // called run_on_main() would lock this mutex again.
    std::lock_guard lock(runner_mutex_);
    if (main_runner_) {
        main_runner_(std::move(task));
    }
}

} // namespace kestrovan::platform
