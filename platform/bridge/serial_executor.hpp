#pragma once
// One thread that runs posted tasks one at a time, in order: the bridge's
// stand-in for the desktop app's main thread.
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace kestrovan::platform {

class SerialExecutor {
public:
    SerialExecutor() : thread_([this](const std::stop_token& st) { loop(st); }) {}
    ~SerialExecutor() = default; // the thread's stop request wakes it
    SerialExecutor(const SerialExecutor&) = delete;
    SerialExecutor& operator=(const SerialExecutor&) = delete;

    void post(std::function<void()> task) {
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        cv_.notify_one();
    }

    // Runs `task` on the executor thread and waits for it to finish.
    template <class F> auto run(F&& task) -> decltype(task()) {
        using R = decltype(task());
        std::packaged_task<R()> packaged(std::forward<F>(task));
        auto result = packaged.get_future();
        post([&packaged] { packaged(); });
        return result.get();
    }

private:
    void loop(const std::stop_token& st) {
        while (true) {
            std::function<void()> task;
            {
                std::unique_lock lock(mutex_);
                if (!cv_.wait(lock, st, [&] { return !tasks_.empty(); })) {
                    return;
                }
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
        }
    }

    std::mutex mutex_;
    std::condition_variable_any cv_;
    std::deque<std::function<void()>> tasks_;
    std::jthread thread_; // last: starts after the members it uses exist
};

} // namespace kestrovan::platform
