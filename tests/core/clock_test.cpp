#include "kestrovan/clock.hpp"

#include <gtest/gtest.h>

using namespace kestrovan;

TEST(IsoNow, FormatsPinnedClockInUtc) {
    const std::pair<std::int64_t, std::string_view> cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {-1, "1970-01-01T00:00:00.000Z"}, // before 1970: the epoch itself
        {-86400 * 400, "1970-01-01T00:00:00.000Z"},
        {1709251199, "2024-02-29T23:59:59.000Z"},
        {1709251200, "2024-03-01T00:00:00.000Z"},
        {951782400, "2000-02-29T00:00:00.000Z"},
        {4102444800, "2100-01-01T00:00:00.000Z"},
        {1700000000, "2023-11-14T22:13:20.000Z"},
    };
    for (auto [seconds, text] : cases)
        EXPECT_EQ(clock::iso_now(clock::fixed(seconds)), text) << seconds;
    // Beyond the range of a system-clock time point, the formatter alone.
    EXPECT_EQ(clock::format_iso(253402300799), "9999-12-31T23:59:59.000Z");
}

TEST(IsoNow, SecondsClampToZeroBeforeEpoch) {
    EXPECT_EQ(clock::unix_seconds(clock::fixed(-30)), 0u);
    EXPECT_EQ(clock::unix_seconds(clock::fixed(1700000000)), 1700000000u);
    // The system clock reads a plausible present and the fixed form.
    const std::string now = clock::iso_now();
    ASSERT_EQ(now.size(), 24u);
    EXPECT_EQ(now.substr(19), ".000Z");
    EXPECT_GE(now.substr(0, 4), "2024");
}
