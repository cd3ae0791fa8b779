#pragma once
// A keychain held in process memory: for tests and for the browser bridge's
// throw-away sessions. Failures can be injected per account and operation.
#include "kestrovan/app/platform.hpp"

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace kestrovan::app {

class MemoryKeychain final : public Keychain {
public:
    enum class Op { Get, Set, Remove };

    MemoryKeychain() = default;
    ~MemoryKeychain() override;

    std::expected<std::optional<std::string>, std::string> get(std::string_view service,
                                                               std::string_view account) override;
    std::expected<void, std::string> set(std::string_view service, std::string_view account,
                                         std::string_view secret) override;
    std::expected<void, std::string> remove(std::string_view service,
                                            std::string_view account) override;

    std::expected<void, std::string> reachable() override;

    // Every later `op` on `account` (any service) fails with `message` until cleared.
    void fail(std::string_view account, Op op, std::string message);
    // The keychain as a whole cannot be reached: every operation fails with
    // `message`, and so does `reachable`, until cleared.
    void fail_all(std::string message);
    void clear_failures();

    // Inspection and seeding for tests, bypassing injected failures and counters.
    std::optional<std::string> peek(std::string_view service, std::string_view account) const;
    void put(std::string_view service, std::string_view account, std::string_view secret);
    std::vector<std::string> accounts(std::string_view service) const;
    // How often `op` reached `account` (failed attempts included).
    std::size_t calls(std::string_view account, Op op) const;

private:
    using Key = std::pair<std::string, std::string>; // service, account
    mutable std::mutex mutex_;
    std::map<Key, std::string> items_;
    std::map<std::pair<std::string, Op>, std::string> failures_;
    std::map<std::pair<std::string, Op>, std::size_t> calls_;
    std::optional<std::string> unreachable_;

    std::optional<std::string> injected(std::string_view account, Op op);
};

} // namespace kestrovan::app
