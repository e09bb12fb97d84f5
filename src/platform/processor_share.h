// ProcessorShare: holds one thread's intake of new work to a share of a
// processor. Its owner reports the processor time the thread has used so
// far (processor_time_of_this_thread) and the wall clock, and hears how
// long to take in nothing new: a budget of processor time that refills at
// `share` of the wall clock's pace up to `burst`, and that the time used
// draws from. The time the thread spends on work it took in earlier counts
// too, and such work alone may keep the budget spent; so the intake is
// never held for more than `longest_wait` since it last took something in
// (took_in), and the budget owes at most that long's share. A thread that
// is itself kept from running (a loaded machine) uses less than its share
// and is never held.
//
// Not thread-safe: its owner serialises the calls (a strand).
#pragma once

#include <chrono>

namespace dz {

class ProcessorShare {
 public:
  using Clock = std::chrono::steady_clock;

  /// `share` of one processor (above 0), a full budget of `burst` to start
  /// from and to come back to after a quiet spell, and an intake held at
  /// most `longest_wait` at a time.
  ProcessorShare(double share, Clock::duration burst, Clock::duration longest_wait);

  /// The thread has used `used` of processor time in all by `now`: how long
  /// from `now` until the intake may go on (zero when it may now).
  Clock::duration hold(Clock::duration used, Clock::time_point now);
  /// The intake took in what waited, at `now`.
  void took_in(Clock::time_point now);

 private:
  double share_;
  double burst_;
  double floor_;
  Clock::duration longest_wait_;
  // Seconds of processor time left; below zero by what is owed.
  double budget_;
  bool started_ = false;
  Clock::duration used_{};
  Clock::time_point seen_{};
  Clock::time_point took_in_{};
};

/// The processor time the calling thread has used since it started (zero
/// when the system cannot tell).
std::chrono::nanoseconds processor_time_of_this_thread();

}  // namespace dz
