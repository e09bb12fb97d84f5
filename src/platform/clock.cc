#include "platform/clock.h"

#include <atomic>
#include <ctime>

namespace dz {
namespace {
std::atomic<ClockSource> g_source{nullptr};
}

std::int64_t unix_ms_from_timespec(std::int64_t seconds, std::int64_t nanoseconds) {
  // A reading before the epoch (negative seconds) is clamped to 0 rather than
  // producing a negative stamp.
  if (seconds < 0) return 0;
  return seconds * 1000 + nanoseconds / 1'000'000;
}

std::int64_t now_unix_ms() {
  if (ClockSource source = g_source.load(std::memory_order_acquire)) return source();
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return unix_ms_from_timespec(ts.tv_sec, ts.tv_nsec);
}

void set_clock_source_for_test(ClockSource source) {
  g_source.store(source, std::memory_order_release);
}

}  // namespace dz
