#pragma once
// Wall-clock time as a seam: production code reads `system()`, tests pin the
// time with `fixed()` so timestamps and time-derived ids are reproducible.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace kestrovan::clock {

using TimePoint = std::chrono::system_clock::time_point;
using Clock = std::function<TimePoint()>;

// The system's wall clock.
Clock system();
// A clock that always reads `unix_seconds` seconds after the Unix epoch
// (negative values are before 1970).
Clock fixed(std::int64_t unix_seconds);

// Whole seconds since 1970-01-01T00:00:00Z; 0 when the clock reads earlier.
std::uint64_t unix_seconds(const Clock& clock);

// `seconds` since the epoch as "YYYY-MM-DDTHH:MM:SS.000Z" (UTC, proleptic
// Gregorian calendar, milliseconds always written as .000).
std::string format_iso(std::uint64_t seconds);

// The current time of `clock` in the form of `format_iso`; a clock before
// 1970 gives 1970-01-01T00:00:00.000Z.
std::string iso_now(const Clock& clock = system());

} // namespace kestrovan::clock
