// Two threads using the secure store at once: the pack is read from the
// keychain once and no change is lost. Also built with ThreadSanitizer.
#include "kestrovan/app/memory_keychain.hpp"
#include "kestrovan/app/secure_store.hpp"

#include <gtest/gtest.h>
#include <latch>
#include <thread>

namespace kestrovan::app {
namespace {

// Runs two threads against one SecureStore over an in-memory keychain; each loads, changes its own
// token field and loads again, 200 times. The keychain's call counts and the stored pack then show
// whether a read was repeated or a change lost.
TEST(SecureStoreConcurrency, TwoThreadsLoadOnceAndLoseNoChange) {
    constexpr int kRounds = 200;
    MemoryKeychain keychain;
    keychain.put(kKeychainService, "active-session-v1", R"({"origin":"https://o"})");
    SecureStore store(keychain);

    // Holds each thread until the other has arrived, so that the first loads compete for the
    // single keychain read.
    std::latch start(2);
    auto worker = [&](std::optional<std::string> SessionPack::*field, std::string prefix) {
        start.arrive_and_wait();
        for (int i = 0; i < kRounds; ++i) {
            ASSERT_TRUE(store.load_origin());
            ASSERT_TRUE(store.mutate_session(
                [&](SessionPack& p) { p.*field = prefix + std::to_string(i); }));
            ASSERT_TRUE(store.load_session());
        }
    };
    std::thread a(worker, &SessionPack::user_token, "u");
    std::thread b(worker, &SessionPack::device_token, "d");
    a.join();
    b.join();

    EXPECT_EQ(keychain.calls("active-session-v1", MemoryKeychain::Op::Get), 1u);
    // Each mutation is written through: 2 threads times 200 rounds make 400 writes.
    EXPECT_EQ(keychain.calls("active-session-v1", MemoryKeychain::Op::Set), 2u * kRounds);
    auto stored = pack_from_json(keychain.peek(kKeychainService, "active-session-v1").value());
    ASSERT_TRUE(stored);
    // Rounds count from 0, so the last values are "u199" and "d199".
    EXPECT_EQ(stored->user_token, "u" + std::to_string(kRounds - 1));
    EXPECT_EQ(stored->device_token, "d" + std::to_string(kRounds - 1));
    EXPECT_EQ(stored->origin, "https://o");
}

} // namespace
} // namespace kestrovan::app
