#pragma once
// What a window does when its web process dies: reload the page, but at most
// a few times a minute, so that content which crashes the web process on load
// cannot spin the CPU; past that, a static page with a "Reload" button.
#include <chrono>
#include <deque>
#include <string>
#include <string_view>

namespace kestrovan::platform {

class ReloadGuard {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kMaxReloads = 3;
    static constexpr std::chrono::seconds kWindow{60};

    // True (and counted) when an automatic reload may happen at `now`.
    bool allow(Clock::time_point now) {
        while (!reloads_.empty() && now - reloads_.front() >= kWindow) {
            reloads_.pop_front();
        }
        if (reloads_.size() >= kMaxReloads) {
            return false;
        }
        reloads_.push_back(now);
        return true;
    }

private:
    std::deque<Clock::time_point> reloads_;
};

// The static page shown instead of another reload. Its "Reload" button loads
// `page_uri` again; no script is needed.
std::string crashed_page_html(std::string_view page_uri);

} // namespace kestrovan::platform
