#pragma once
// How the commands that may wait run: threads of their own (`Workers`), serial
// lanes by key on top of them, and calls that share one answer.
#include "kestrovan/app/application.hpp"

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrovan::app {

// Runs tasks on threads of their own and joins them: finished ones on the
// next run, the rest when the application goes away.
class Workers {
public:
    Workers() = default;
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;
    ~Workers() { join_all(); }
    void run(std::function<void()> task);
    void join_all();

private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex mutex_;
    std::vector<Worker> workers_;
};

// Serial queues by key: the tasks of one key run one after another in the
// order posted, on one worker while the key has work; different keys run side
// by side.
class SerialLanes {
public:
    void post(Workers& workers, std::string key, std::function<void()> task);

private:
    void drain(const std::string& key);
    std::mutex mutex_;
    std::map<std::string, std::deque<std::function<void()>>> queues_;
};

// Calls that share one answer: while a call of a key is in flight, later
// calls of that key wait for its answer instead of starting their own.
class JoinedCalls {
public:
    // True when a call of `key` is in flight: `reply` was taken and gets its
    // answer. Otherwise the caller now owns the call and, when it has the
    // answer, gives it to every reply finish() returns.
    bool join(const std::string& key, Reply& reply);
    std::vector<Reply> finish(const std::string& key);

private:
    std::mutex mutex_;
    std::map<std::string, std::vector<Reply>> waiting_;
};

} // namespace kestrovan::app
