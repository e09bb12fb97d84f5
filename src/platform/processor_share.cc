#include "platform/processor_share.h"

#include <time.h>

#include <algorithm>

namespace dz {

ProcessorShare::ProcessorShare(double share, Clock::duration burst, Clock::duration longest_wait)
    : share_(share),
      burst_(std::chrono::duration<double>(burst).count()),
      floor_(-std::chrono::duration<double>(longest_wait).count() * share),
      longest_wait_(longest_wait),
      budget_(burst_) {}

ProcessorShare::Clock::duration ProcessorShare::hold(Clock::duration used, Clock::time_point now) {
  if (!started_) {
    started_ = true;
    used_ = used;
    seen_ = now;
    took_in_ = now;
    return Clock::duration::zero();
  }
  // A clock read out of order (or a thread's count that went back) adds
  // and takes nothing.
  const double elapsed = now > seen_ ? std::chrono::duration<double>(now - seen_).count() : 0.0;
  const double spent = used > used_ ? std::chrono::duration<double>(used - used_).count() : 0.0;
  if (now > seen_) seen_ = now;
  if (used > used_) used_ = used;
  // What was spent is taken from what the same stretch refilled before the
  // burst caps it: a look seldom beside the burst must not hold a thread
  // that stayed within its share between two looks.
  budget_ = std::clamp(budget_ + elapsed * share_ - spent, floor_, burst_);
  if (budget_ >= 0) return Clock::duration::zero();
  const auto owed =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(-budget_ / share_));
  const auto waited = now > took_in_ ? now - took_in_ : Clock::duration::zero();
  if (waited >= longest_wait_) return Clock::duration::zero();
  return std::min(owed, longest_wait_ - waited);
}

void ProcessorShare::took_in(Clock::time_point now) {
  if (now > took_in_) took_in_ = now;
}

std::chrono::nanoseconds processor_time_of_this_thread() {
  timespec ts{};
  if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return std::chrono::nanoseconds::zero();
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace dz
