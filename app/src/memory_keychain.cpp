/*
 * Keeps secrets in memory by service and account, and can be told to fail. get(), set() and
 * remove() take the mutex and consult injected() before touching items_, so a planted failure
 * leaves the stored data unchanged. peek(), put() and accounts() skip that step: they neither fail
 * nor count as calls.
 */
#include "kestrovan/app/memory_keychain.hpp"

#include "kestrovan/text.hpp"

#include <cstddef>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrovan::app {

MemoryKeychain::~MemoryKeychain() {
    for (auto& [key, secret] : items_)
        text::wipe(secret);
}

// The caller must hold mutex_. The call is counted before any failure is looked up, so failed
// attempts count as well. A message from fail_all() wins over one for the account. The service is
// not part of the key, so a planted failure hits that account under every service.
std::optional<std::string> MemoryKeychain::injected(std::string_view account, Op op) {
    std::pair<std::string, Op> key{std::string(account), op};
    ++calls_[key];
    if (unreachable_)
        return unreachable_;
    auto it = failures_.find(key);
    if (it == failures_.end())
        return std::nullopt;
    return it->second;
}

// Sees only fail_all(); failures planted for single accounts do not show here, and the check is
// not counted.
std::expected<void, std::string> MemoryKeychain::reachable() {
    std::lock_guard guard(mutex_);
    if (unreachable_)
        return std::unexpected(*unreachable_);
    return {};
}

void MemoryKeychain::fail_all(std::string message) {
    std::lock_guard guard(mutex_);
    unreachable_ = std::move(message);
}

std::expected<std::optional<std::string>, std::string>
MemoryKeychain::get(std::string_view service, std::string_view account) {
    std::lock_guard guard(mutex_);
    if (auto err = injected(account, Op::Get))
        return std::unexpected(*err);
    auto it = items_.find(Key{service, account});
    // A missing item is a success holding an empty optional, distinct from an error and from a
    // stored empty string.
    if (it == items_.end())
        return std::optional<std::string>{};
    return std::optional<std::string>{it->second};
}

std::expected<void, std::string>
MemoryKeychain::set(std::string_view service, std::string_view account, std::string_view secret) {
    std::lock_guard guard(mutex_);
    if (auto err = injected(account, Op::Set))
        return std::unexpected(*err);
    // Creates an empty slot for a new key. An old secret is wiped first, since assigning may free
    // its buffer.
    auto& slot = items_[Key{service, account}];
    text::wipe(slot);
    slot.assign(secret);
    return {};
}

std::expected<void, std::string> MemoryKeychain::remove(std::string_view service,
                                                        std::string_view account) {
    std::lock_guard guard(mutex_);
    if (auto err = injected(account, Op::Remove))
        return std::unexpected(*err);
    // Removing an item that does not exist succeeds.
    auto it = items_.find(Key{service, account});
    if (it != items_.end()) {
        text::wipe(it->second);
        items_.erase(it);
    }
    return {};
}

void MemoryKeychain::fail(std::string_view account, Op op, std::string message) {
    std::lock_guard guard(mutex_);
    // Stays in force for every later call until clear_failures(); a second message for the same
    // pair replaces the first.
    failures_[{std::string(account), op}] = std::move(message);
}

// Stored items and call counts are kept.
void MemoryKeychain::clear_failures() {
    std::lock_guard guard(mutex_);
    failures_.clear();
    unreachable_.reset();
}

std::optional<std::string> MemoryKeychain::peek(std::string_view service,
                                                std::string_view account) const {
    std::lock_guard guard(mutex_);
    auto it = items_.find(Key{service, account});
    if (it == items_.end())
        return std::nullopt;
    return it->second;
}

void MemoryKeychain::put(std::string_view service, std::string_view account,
                         std::string_view secret) {
    std::lock_guard guard(mutex_);
    items_[Key{service, account}] = std::string(secret);
}

std::vector<std::string> MemoryKeychain::accounts(std::string_view service) const {
    std::lock_guard guard(mutex_);
    std::vector<std::string> out;
    for (const auto& [key, secret] : items_)
        if (key.first == service)
            out.push_back(key.second);
    return out;
}

std::size_t MemoryKeychain::calls(std::string_view account, Op op) const {
    std::lock_guard guard(mutex_);
    // Looked up with find, so asking about a pair never called gives 0 without adding an entry.
    auto it = calls_.find({std::string(account), op});
    return it == calls_.end() ? 0 : it->second;
}

} // namespace kestrovan::app
