#pragma once
// A mutex-guarded value whose lock carries a poisoned mark. When work holding
// the lock ends by an exception, the value may be half-changed, so the lock is
// marked and every later attempt to take it fails with the owner's message.
#include <expected>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

namespace kestrovan::app {

template <class T> class PoisonLock {
public:
    explicit PoisonLock(std::string poisoned_message, T initial = T{})
        : message_(std::move(poisoned_message)), value_(std::move(initial)) {}
    PoisonLock(const PoisonLock&) = delete;
    PoisonLock& operator=(const PoisonLock&) = delete;

    // Runs `work` on the guarded value under the lock. An exception escaping
    // `work` poisons the lock and propagates to the caller.
    template <class F>
    auto with(F&& work) -> std::expected<std::invoke_result_t<F, T&>, std::string> {
        std::lock_guard guard(mutex_);
        if (poisoned_)
            return std::unexpected(message_);
        try {
            if constexpr (std::is_void_v<std::invoke_result_t<F, T&>>) {
                std::forward<F>(work)(value_);
                return {};
            } else {
                return std::forward<F>(work)(value_);
            }
        } catch (...) {
            poisoned_ = true;
            throw;
        }
    }

    bool poisoned() const {
        std::lock_guard guard(mutex_);
        return poisoned_;
    }
    const std::string& poisoned_message() const { return message_; }

private:
    mutable std::mutex mutex_;
    bool poisoned_ = false;
    const std::string message_;
    T value_;
};

} // namespace kestrovan::app
