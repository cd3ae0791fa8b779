#pragma once
// The window shell of the browser bridge: no real windows, one simulated
// monitor, and a record of everything the core asked for (windows, opened
// URLs, tray, exit) that test tools read through /bridge/state. Events go to
// the pages' event streams.
#include "kestrovan/app/platform.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kestrovan::platform {

// One page's event stream: events queued for it until the stream sends them.
class EventSubscription {
public:
    explicit EventSubscription(std::string label) : label_(std::move(label)) {}
    const std::string& label() const { return label_; }

    void push(std::string frame);
    // Waits up to `timeout` for queued frames and takes them all; empty when
    // none arrived or the subscription was closed.
    std::vector<std::string> take(std::chrono::milliseconds timeout);
    void close();
    bool closed() const;

private:
    std::string label_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::string> frames_;
    bool closed_ = false;
};

// The text of one server-sent event.
std::string sse_frame(std::string_view event, const nlohmann::ordered_json& payload);

class BridgeShell final : public app::Shell {
public:
    static constexpr app::Monitor kMonitor{0, 0, 1920, 1080, 1.0};

    BridgeShell() = default;

    // The main window as the desktop app opens it at start.
    void open_main_window();

    std::shared_ptr<EventSubscription> subscribe(std::string label);
    void unsubscribe(const std::shared_ptr<EventSubscription>& sub);

    // What /bridge/state answers.
    nlohmann::ordered_json state_json() const;

    // A close request for a window, as a click on its close button; true when
    // the window closed. Runs on the dispatch thread.
    bool request_close(const std::string& label);
    // The tray's menu-click handling; false when there is no tray.
    bool tray_click(const std::string& id);

    // Shell
    std::expected<void, std::string> emit_all(std::string_view event,
                                              const nlohmann::ordered_json& payload) override;
    std::expected<void, std::string> emit_to(std::string_view label, std::string_view event,
                                             const nlohmann::ordered_json& payload) override;
    bool has_window(std::string_view label) override;
    std::expected<void, std::string> build_window(const app::WindowSpec& spec) override;
    std::expected<void, std::string> show_window(std::string_view label) override;
    std::expected<void, std::string> hide_window(std::string_view label) override;
    std::expected<void, std::string> unminimize_window(std::string_view label) override;
    std::expected<void, std::string> minimize_window(std::string_view label) override;
    std::expected<void, std::string> focus_window(std::string_view label) override;
    std::expected<void, std::string> set_window_size(std::string_view label, int width,
                                                     int height) override;
    std::expected<void, std::string> set_window_position(std::string_view label, int x,
                                                         int y) override;
    void on_close_requested(std::string_view label, std::function<bool()> handler) override;
    std::expected<std::optional<app::Monitor>, std::string> primary_monitor() override;
    std::expected<std::vector<app::Monitor>, std::string> monitors() override;
    std::expected<std::unique_ptr<app::TrayHost>, std::string>
    create_tray(app::TrayIconSpec spec) override;
    std::expected<void, std::string> open_url(std::string_view url) override;
    void exit(int code) override;
    std::expected<void, std::string> notify(app::Notification notification) override;
    void withdraw_notification(std::string_view key) override;
    void run_on_main(std::function<void()> task) override;

    // Where run_on_main posts: the dispatch thread's queue. Until it is set,
    // and after it is cleared at shutdown, posted tasks are dropped.
    void set_main_runner(std::function<void(std::function<void()>)> post);

    struct Window {
        bool visible = false;
        bool focused = false;
        bool minimized = false;
        int x = 0; // physical pixels
        int y = 0;
        int width = 0; // logical pixels
        int height = 0;
        std::function<bool()> on_close;
    };
    struct Tray {
        std::string id;
        std::string tooltip;
        app::MenuModel menu;
        std::function<void(const std::string&)> on_menu_click;
        std::function<void()> on_activate;
    };

private:
    friend class BridgeTray;
    std::expected<void, std::string> emit(std::optional<std::string_view> label,
                                          std::string_view event,
                                          const nlohmann::ordered_json& payload);
    Window* find(std::string_view label); // with mutex_ held

    mutable std::mutex mutex_;
    std::map<std::string, Window, std::less<>> windows_;
    std::vector<std::string> opened_urls_;
    std::optional<Tray> tray_;
    std::optional<int> exit_code_;
    std::vector<std::shared_ptr<EventSubscription>> subscriptions_;
    std::mutex runner_mutex_; // apart from mutex_: a posted task may take that one
    std::function<void(std::function<void()>)> main_runner_;
};

} // namespace kestrovan::platform
