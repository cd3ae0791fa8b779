// A crash must not leave the process's memory on disk.
#include "kestrovan/app/core_dumps.hpp"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrovan::app {
namespace {

TEST(CoreDumps, TheProcessIsNotDumpableAndItsCoreLimitIsZero) {
    // In a child, so the test runner keeps its own settings.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const rlimit some{1 << 20, RLIM_INFINITY};
        (void)setrlimit(RLIMIT_CORE, &some);
        if (!forbid_core_dumps())
            _exit(10);
        if (prctl(PR_GET_DUMPABLE) != 0)
            _exit(11);
        rlimit now{};
        if (getrlimit(RLIMIT_CORE, &now) != 0 || now.rlim_cur != 0 || now.rlim_max != 0)
            _exit(12);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: failed, 11: dumpable, 12: limit";
}

} // namespace
} // namespace kestrovan::app
