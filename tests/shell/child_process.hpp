/*
 * Runs a program as a child and collects what it prints, for tests that wait on its output or its
 * end. The constructor forks and starts one reader thread per pipe; each reader splits its stream
 * into lines, stores them under a shared mutex and wakes the waiters. The wait methods search the
 * stored lines from the first one, so lines are not used up. The end of the process is found by
 * polling, and the destructor kills a child that still runs before it joins the readers.
 */
#pragma once
// A child process for the shell tests: started with extra environment, its
// standard output and error read line by line on background threads.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kestrovan::testing {

class ChildProcess {
public:
    ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> env = {}) {
        int out[2];
        int err[2];
        // The copies that dup2 makes in the child lose O_CLOEXEC and survive exec, while the
        // originals close; a stray write end would keep the readers from seeing the end of the
        // output.
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            dup2(err[1], 2);
            for (const auto& [k, v] : env) {
                // Runs after the fork, so the test's own environment stays unchanged.
                setenv(k.c_str(), v.c_str(), 1);
            }
            std::vector<char*> args;
            for (auto& a : argv) {
                args.push_back(a.data());
            }
            args.push_back(nullptr);
            execv(args[0], args.data());
            // _exit skips the exit handlers and unwritten buffers that the fork copied from the
            // test; 127 is what shells return for a command they cannot find.
            _exit(127);
        }
        // While the parent holds a write end, read does not report the end of the stream and the
        // join would hang.
        close(out[1]);
        close(err[1]);
        readers_.emplace_back([this, fd = out[0]] { read_lines(fd, out_lines_); });
        readers_.emplace_back([this, fd = err[0]] { read_lines(fd, err_lines_); });
    }

    ~ChildProcess() {
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
            wait_exit(std::chrono::seconds(30));
        }
        for (auto& t : readers_) {
            t.join();
        }
    }

    // Waits until a line of stdout (or stderr) satisfies `pred`; the line, or
    // nullopt after `timeout`.
    std::optional<std::string> wait_stdout(const std::function<bool(const std::string&)>& pred,
                                           std::chrono::milliseconds timeout) {
        return wait_line(out_lines_, pred, timeout);
    }
    std::optional<std::string> wait_stderr(const std::function<bool(const std::string&)>& pred,
                                           std::chrono::milliseconds timeout) {
        return wait_line(err_lines_, pred, timeout);
    }
    std::vector<std::string> stderr_lines() {
        std::lock_guard lock(mutex_);
        return err_lines_;
    }

    bool running() {
        if (status_) {
            return false;
        }
        int st = 0;
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            // waitpid gives the status only once, so it is kept for later calls.
            status_ = st;
            return false;
        }
        return true;
    }

    // The exit status once the process has ended (or -1 when killed by a
    // signal), nullopt if it still runs after `timeout`.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (running()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return std::nullopt;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1;
    }

    // Asks the process to end, as a session that closes does.
    void terminate() {
        if (pid_ > 0 && running()) {
            kill(pid_, SIGTERM);
        }
    }

    pid_t pid() const { return pid_; }

private:
    void read_lines(int fd, std::vector<std::string>& lines) {
        std::string pending;
        char buf[4096];
        while (true) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) {
                break;
            }
            pending.append(buf, static_cast<std::size_t>(n));
            std::size_t pos;
            while ((pos = pending.find('\n')) != std::string::npos) {
                {
                    std::lock_guard lock(mutex_);
                    lines.push_back(pending.substr(0, pos));
                }
                cv_.notify_all();
                // "ab\nc" yields the line "ab" and leaves "c" pending; a last line without a
                // newline is not stored.
                pending.erase(0, pos + 1);
            }
        }
        close(fd);
    }

    std::optional<std::string> wait_line(std::vector<std::string>& lines,
                                         const std::function<bool(const std::string&)>& pred,
                                         std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        std::optional<std::string> found;
        // `pred` runs with the mutex held, so it must not call methods of this object that lock
        // it. A timeout of 0 still checks once.
        cv_.wait_for(lock, timeout, [&] {
            for (const auto& l : lines) {
                if (pred(l)) {
                    found = l;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    pid_t pid_ = -1;
    std::optional<int> status_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> out_lines_;
    std::vector<std::string> err_lines_;
    std::vector<std::thread> readers_;
};

} // namespace kestrovan::testing
