// A rate with an allowance for bursts: tokens refill at `per_second` up to
// `burst`, and each unit of work takes one. Time is passed in, so a caller
// decides which clock counts (and a test can step it).
//
// Not thread-safe: its owner serialises the calls (a lock, a strand).
#pragma once

#include <chrono>
#include <optional>

namespace dz {

class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;

  /// Full (`burst` tokens) at `now`.
  TokenBucket(double per_second, double burst, Clock::time_point now);

  /// Takes a token if one is there at `now`.
  bool try_take(Clock::time_point now);
  /// Takes a token even when none is left, and returns how long until the
  /// refill covers it and every token already owed (zero when one was
  /// there): turns come in the order of the calls. When that is more than
  /// `max_wait` away nothing is taken and nullopt is returned.
  std::optional<Clock::duration> take_within(Clock::time_point now, Clock::duration max_wait);
  /// How long from `now` until a token is there (zero when one is).
  Clock::duration until_next(Clock::time_point now) const;
  /// Returns a token taken and never used (up to the burst), so that the
  /// turns owed after it move up.
  void give_back();
  /// Refills at the old rate up to `now`, then at `per_second` from there.
  void set_rate(double per_second, Clock::time_point now);

 private:
  void refill(Clock::time_point now);

  double per_second_;
  double burst_;
  // Below zero by the tokens owed to turns already handed out.
  double tokens_;
  Clock::time_point refilled_;
};

}  // namespace dz
