/*
 * The two ends share one heap slot guarded by its mutex, and each marks itself gone there when it
 * is destroyed. `send` stores the message and notifies; `recv_for` sleeps until a message or the
 * sender's departure shows, then moves the message out. As both ends hold the slot by
 * `shared_ptr`, either may go first without leaving the other a dangling slot.
 */
#pragma once
// A channel that carries exactly one message from one sender to one receiver,
// with a timed receive. Dropping the sender without sending wakes the receiver
// with `Disconnected`; a send after the receiver is gone is silently dropped.
#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kestrovan::app {

namespace detail {
template <class T> struct OneShotSlot {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<T> message;
    bool sender_gone = false;
    bool receiver_gone = false;
};
} // namespace detail

enum class RecvError { Timeout, Disconnected };

template <class T> class OneShotSender {
public:
    explicit OneShotSender(std::shared_ptr<detail::OneShotSlot<T>> slot) : slot_(std::move(slot)) {}
    OneShotSender(OneShotSender&&) noexcept = default;
    OneShotSender& operator=(OneShotSender&&) = delete;
    OneShotSender(const OneShotSender&) = delete;
    ~OneShotSender() {
        // A moved-from sender has a null slot, so only the end that still owns it reports the
        // sender as gone.
        if (!slot_)
            return;
        std::lock_guard guard(slot_->mutex);
        slot_->sender_gone = true;
        slot_->ready.notify_all();
    }

    // Returns false when the receiver is already gone (the message is dropped).
    bool send(T message) {
        std::lock_guard guard(slot_->mutex);
        // An earlier message not yet read also makes this return false, and it stays in place.
        if (slot_->receiver_gone || slot_->message)
            return false;
        slot_->message.emplace(std::move(message));
        slot_->ready.notify_all();
        return true;
    }

private:
    std::shared_ptr<detail::OneShotSlot<T>> slot_;
};

template <class T> class OneShotReceiver {
public:
    explicit OneShotReceiver(std::shared_ptr<detail::OneShotSlot<T>> slot)
        : slot_(std::move(slot)) {}
    OneShotReceiver(OneShotReceiver&& other) noexcept = default;
    OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
        // Without the self check, `release` would mark the receiver's own slot abandoned and drop
        // its message.
        if (this != &other) {
            release();
            slot_ = std::move(other.slot_);
        }
        return *this;
    }
    OneShotReceiver(const OneShotReceiver&) = delete;
    ~OneShotReceiver() { release(); }

    template <class Rep, class Period>
    std::expected<T, RecvError> recv_for(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock lock(slot_->mutex);
        slot_->ready.wait_for(lock, timeout,
                              [&] { return slot_->message.has_value() || slot_->sender_gone; });
        // The message is looked at before `sender_gone`: a sender usually goes right after
        // sending, and what it left must still be delivered.
        if (slot_->message) {
            T out = std::move(*slot_->message);
            slot_->message.reset();
            return out;
        }
        return std::unexpected(slot_->sender_gone ? RecvError::Disconnected : RecvError::Timeout);
    }

private:
    void release() {
        if (!slot_)
            return;
        std::lock_guard guard(slot_->mutex);
        slot_->receiver_gone = true;
        slot_->message.reset();
    }
    std::shared_ptr<detail::OneShotSlot<T>> slot_;
};

template <class T> std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
    auto slot = std::make_shared<detail::OneShotSlot<T>>();
    return {OneShotSender<T>(slot), OneShotReceiver<T>(slot)};
}

} // namespace kestrovan::app
