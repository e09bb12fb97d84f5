#include "platform/token_bucket.h"

#include <gtest/gtest.h>

namespace dz {
namespace {

using namespace std::chrono_literals;
using Clock = TokenBucket::Clock;

// 10 a second with a burst of 3: the burst is taken at once, then one
// token every 100 ms, never more than the burst however long it rests.
TEST(TokenBucket, TakesTheBurstThenRefillsAtTheRateUpToTheBurst) {
  const Clock::time_point t0{};
  TokenBucket bucket(10, 3, t0);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(bucket.try_take(t0)) << i;
  EXPECT_FALSE(bucket.try_take(t0));
  EXPECT_FALSE(bucket.try_take(t0 + 99ms));
  EXPECT_TRUE(bucket.try_take(t0 + 100ms));
  EXPECT_FALSE(bucket.try_take(t0 + 150ms));
  // A long rest refills the burst and no more.
  const Clock::time_point later = t0 + 1h;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(bucket.try_take(later)) << i;
  EXPECT_FALSE(bucket.try_take(later));
  // A clock read before the last refill takes nothing back.
  EXPECT_FALSE(bucket.try_take(t0));
  EXPECT_TRUE(bucket.try_take(later + 100ms));
}

// Owed turns come in the order of the calls, each a refill later than the
// one before; one past the longest wait is refused and takes nothing; a
// token given back moves the later turns up.
TEST(TokenBucket, TurnsOwedComeInOrderUpToTheLongestWait) {
  const Clock::time_point t0{};
  TokenBucket bucket(10, 1, t0);
  EXPECT_EQ(bucket.take_within(t0, 250ms), Clock::duration::zero());
  EXPECT_EQ(bucket.take_within(t0, 250ms), std::chrono::duration_cast<Clock::duration>(100ms));
  EXPECT_EQ(bucket.take_within(t0, 250ms), std::chrono::duration_cast<Clock::duration>(200ms));
  EXPECT_EQ(bucket.take_within(t0, 250ms), std::nullopt);
  EXPECT_EQ(bucket.take_within(t0, 250ms), std::nullopt) << "a refused turn must not be counted as owed";
  bucket.give_back();
  EXPECT_EQ(bucket.take_within(t0, 250ms), std::chrono::duration_cast<Clock::duration>(200ms));
  // try_take never owes: with turns owed it waits for them to be covered.
  EXPECT_FALSE(bucket.try_take(t0 + 250ms));
  EXPECT_TRUE(bucket.try_take(t0 + 300ms));
}

// A new rate applies from the moment it is set: what was refilled before
// stays, at the old rate.
TEST(TokenBucket, ANewRateRefillsFromWhenItIsSet) {
  using Micros = std::chrono::duration<double, std::micro>;
  const Clock::time_point t0{};
  TokenBucket bucket(10, 5, t0);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(bucket.try_take(t0)) << i;
  bucket.set_rate(100, t0 + 50ms);  // half a token so far, at 10 a second
  EXPECT_NEAR(Micros(bucket.until_next(t0 + 50ms)).count(), 5'000.0, 1.0);
  EXPECT_FALSE(bucket.try_take(t0 + 54ms));
  EXPECT_TRUE(bucket.try_take(t0 + 60ms));  // half a token left
  bucket.set_rate(1, t0 + 60ms);
  EXPECT_FALSE(bucket.try_take(t0 + 500ms));
  EXPECT_TRUE(bucket.try_take(t0 + 600ms));
}

}  // namespace
}  // namespace dz
