#include "platform/clock.h"

#include <gtest/gtest.h>

namespace dz {
namespace {

TEST(ClockTest, UnixMsFromTimespecTruncates) {
  struct Case {
    std::int64_t sec, nsec, ms;
  };
  const Case cases[] = {
      {-1, 500'000'000, 0},            // half a second before the epoch clamps to 0
      {-86'400, 0, 0},                 // a day before
      {0, 0, 0},                       // the epoch itself
      {0, 999'900, 0},                 // 0.0009999 s is still 0 ms
      {0, 1'000'000, 1},               // 0.001 s
      {0, 999'999'999, 999},           // never rounds up into the next second
      {1, 0, 1000},
      {1'700'000'000, 123'456'789, 1'700'000'000'123},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unix_ms_from_timespec(c.sec, c.nsec), c.ms) << c.sec << "s " << c.nsec << "ns";
  }
}

std::int64_t fixed_clock() { return 42; }

TEST(ClockTest, NowFollowsTheSystemClockOrTheTestSource) {
  std::int64_t a = now_unix_ms();
  EXPECT_GT(a, 1'600'000'000'000);  // after September 2020
  set_clock_source_for_test(&fixed_clock);
  EXPECT_EQ(now_unix_ms(), 42);
  set_clock_source_for_test(nullptr);
  EXPECT_GE(now_unix_ms(), a);
}

}  // namespace
}  // namespace dz
