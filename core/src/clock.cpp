/*
 * Supplies the time as a callable, so a caller can pass the real clock or one frozen at a chosen
 * second, and turns it into text. iso_now chains the two steps: unix_seconds calls the clock and
 * cuts the result to whole seconds, then format_iso does the calendar arithmetic on integers, with
 * no time-zone or locale lookup.
 */
#include "kestrovan/clock.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace kestrovan::clock {

Clock system() {
    return [] { return std::chrono::system_clock::now(); };
}

Clock fixed(std::int64_t unix_seconds) {
    const TimePoint at{std::chrono::seconds(unix_seconds)};
    return [at] { return at; };
}

std::uint64_t unix_seconds(const Clock& clock) {
    const auto since = std::chrono::duration_cast<std::chrono::seconds>(clock().time_since_epoch());
    // The count is signed, so a clock set before 1970 gives 0 here instead of wrapping to a huge
    // unsigned number.
    return since.count() < 0 ? 0 : static_cast<std::uint64_t>(since.count());
}

std::string format_iso(std::uint64_t seconds) {
    const std::uint64_t days = seconds / 86400;
    const std::uint64_t tod = seconds % 86400;
    // Civil date from a day count: shift the epoch to 0000-03-01 so that leap
    // days fall at the end of each year, then split into 400-year eras.
    const std::uint64_t z = days + 719468;
    // Day 11016 gives z = 730484, era 4 and doe 146096; yoe 399, doy 365 and mp 11 then yield
    // 2000-02-29.
    const std::uint64_t era = z / 146097;
    const std::uint64_t doe = z - era * 146097;
    const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::uint64_t mp = (5 * doy + 2) / 153;
    const std::uint64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::uint64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::uint64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

    char buf[64];
    const int n = std::snprintf(
        buf, sizeof buf, "%04llu-%02llu-%02lluT%02llu:%02llu:%02llu.000Z",
        static_cast<unsigned long long>(year), static_cast<unsigned long long>(month),
        static_cast<unsigned long long>(day), static_cast<unsigned long long>(tod / 3600),
        static_cast<unsigned long long>(tod % 3600 / 60),
        static_cast<unsigned long long>(tod % 60));
    return std::string(buf, static_cast<std::size_t>(n));
}

std::string iso_now(const Clock& clock) {
    return format_iso(unix_seconds(clock));
}

} // namespace kestrovan::clock
