// Wall clock in Unix milliseconds, with an override for tests.
//
// Every stored or transmitted time stamp comes from now_unix_ms(). Durations
// never use it: they use the runtime's monotonic timers.
#pragma once

#include <cstdint>

namespace dz {

/// Whole milliseconds since 1970-01-01T00:00:00Z, truncated toward zero;
/// 0 for any time before the epoch. Never fails; callable from any thread.
std::int64_t now_unix_ms();

/// Converts a (seconds, nanoseconds) wall-clock reading into the value
/// now_unix_ms() returns for it. Separate so that the arithmetic is testable.
std::int64_t unix_ms_from_timespec(std::int64_t seconds, std::int64_t nanoseconds);

/// Replaces the clock for the current process (tests only). Passing nullptr
/// restores the system clock.
using ClockSource = std::int64_t (*)();
void set_clock_source_for_test(ClockSource source);

}  // namespace dz
