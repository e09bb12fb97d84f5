/*
 * Keeps a fractional token balance that is brought up to date from elapsed time when a call needs
 * it, with no timer. Taking goes through take_within, which may push the balance below zero; that
 * debt lengthens the wait of later callers until refills or give_back reduce it.
 */
#include "platform/token_bucket.h"

#include <algorithm>

namespace dz {

TokenBucket::TokenBucket(double per_second, double burst, Clock::time_point now)
    : per_second_(per_second), burst_(burst), tokens_(burst), refilled_(now) {}

void TokenBucket::refill(Clock::time_point now) {
  // A clock read before the last refill (callers on several threads read
  // it before taking their lock) adds nothing rather than taking tokens.
  if (now <= refilled_) return;
  tokens_ = std::min(burst_, tokens_ + std::chrono::duration<double>(now - refilled_).count() * per_second_);
  refilled_ = now;
}

// With a zero limit, any shortfall is refused, so this call never creates debt.
bool TokenBucket::try_take(Clock::time_point now) { return take_within(now, Clock::duration::zero()).has_value(); }

std::optional<TokenBucket::Clock::duration> TokenBucket::take_within(Clock::time_point now,
                                                                     Clock::duration max_wait) {
  refill(now);
  if (tokens_ >= 1.0) {
    tokens_ -= 1.0;
    return Clock::duration::zero();
  }
  // At 2 tokens per second and a balance of 0.5, the wait is 0.25 s and the balance drops to -0.5;
  // another call at the same instant gets 0.75 s.
  const std::chrono::duration<double> wait((1.0 - tokens_) / per_second_);
  if (wait > max_wait) return std::nullopt;
  tokens_ -= 1.0;
  return std::chrono::duration_cast<Clock::duration>(wait);
}

TokenBucket::Clock::duration TokenBucket::until_next(Clock::time_point now) const {
  // Works out the refill without storing it, so asking changes nothing.
  const double elapsed = now > refilled_ ? std::chrono::duration<double>(now - refilled_).count() : 0.0;
  const double have = std::min(burst_, tokens_ + elapsed * per_second_);
  if (have >= 1.0) return Clock::duration::zero();
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>((1.0 - have) / per_second_));
}

void TokenBucket::give_back() { tokens_ = std::min(burst_, tokens_ + 1.0); }

void TokenBucket::set_rate(double per_second, Clock::time_point now) {
  refill(now);
  per_second_ = per_second;
}

}  // namespace dz
