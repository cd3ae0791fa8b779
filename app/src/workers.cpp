// Worker threads, serial lanes and joined calls of the dispatcher.
#include "workers.hpp"

#include "kestrovan/app/application.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kestrovan::app {

void Workers::run(std::function<void()> task) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard guard(mutex_);
    // Finished workers are joined here so that threads do not pile up over
    // a long-running process.
    std::erase_if(workers_, [](Worker& w) {
        if (!w.done->load())
            return false;
        w.thread.join();
        return true;
    });
    workers_.push_back({std::thread([task = std::move(task), done] {
                            try {
                                task();
                            } catch (...) {
                                // A throwing reply must not end the process.
                            }
                            done->store(true);
                        }),
                        done});
}

void SerialLanes::post(Workers& workers, std::string key, std::function<void()> task) {
    std::lock_guard guard(mutex_);
    auto [it, idle] = queues_.try_emplace(key);
    it->second.push_back(std::move(task));
    if (!idle)
        return; // the lane's worker takes it after the earlier ones
    try {
        workers.run([this, key = std::move(key)] { drain(key); });
    } catch (...) {
        queues_.erase(it);
        throw;
    }
}

void SerialLanes::drain(const std::string& key) {
    while (true) {
        std::function<void()> task;
        {
            std::lock_guard guard(mutex_);
            auto it = queues_.find(key);
            if (it->second.empty()) {
                queues_.erase(it);
                return;
            }
            task = std::move(it->second.front());
            it->second.pop_front();
        }
        try {
            task();
        } catch (...) {
            // The task's reply threw; the lane goes on with the next call.
        }
    }
}

bool JoinedCalls::join(const std::string& key, Reply& reply) {
    std::lock_guard guard(mutex_);
    auto [it, first] = waiting_.try_emplace(key);
    if (!first)
        it->second.push_back(std::move(reply));
    return !first;
}

std::vector<Reply> JoinedCalls::finish(const std::string& key) {
    std::lock_guard guard(mutex_);
    auto it = waiting_.find(key);
    if (it == waiting_.end())
        return {};
    auto joined = std::move(it->second);
    waiting_.erase(it);
    return joined;
}

void Workers::join_all() {
    std::vector<Worker> workers;
    {
        std::lock_guard guard(mutex_);
        workers.swap(workers_);
    }
    for (auto& w : workers)
        if (w.thread.joinable())
            w.thread.join();
}

} // namespace kestrovan::app
