#include "platform/processor_share.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace dz {
namespace {

using namespace std::chrono_literals;
using Clock = ProcessorShare::Clock;

// One look at the share: the wall clock and the thread's processor time
// since the start, whether the intake then took in, and the hold expected.
struct Look {
  Clock::duration wall;
  Clock::duration used;
  Clock::duration hold;
  bool took_in;
};

void walk(ProcessorShare& share, const std::vector<Look>& looks) {
  const Clock::time_point t0{};
  for (std::size_t i = 0; i < looks.size(); ++i) {
    const Look& look = looks[i];
    // To the microsecond: the budget is counted in floating seconds.
    using Micros = std::chrono::duration<double, std::micro>;
    EXPECT_NEAR(Micros(share.hold(look.used, t0 + look.wall)).count(), Micros(look.hold).count(), 1.0)
        << "look " << i;
    if (look.took_in) share.took_in(t0 + look.wall);
  }
}

// Half a processor with 10 ms in hand: a thread within its share is never
// held; past it, the intake waits until the share has paid for what was
// spent, and a thread that rests meanwhile is let go at the hold's end.
TEST(ProcessorShare, PastItsShareTheIntakeWaitsUntilTheShareHasPaidForIt) {
  ProcessorShare share(0.5, 10ms, 1s);
  walk(share, {
                  {0ms, 0ms, 0ms, true},
                  // 40 % of the thread for 100 ms: within the share.
                  {50ms, 20ms, 0ms, true},
                  {100ms, 40ms, 0ms, true},
                  // Busy throughout 40 ms: the 10 ms in hand and the share's
                  // 20 ms pay for 30 of the 40 spent; 10 ms owed is 20 ms of
                  // wall clock at half a processor.
                  {140ms, 80ms, 20ms, false},
                  // Rested for that hold: free again.
                  {160ms, 80ms, 0ms, true},
                  // A thread kept from running (a loaded machine) uses
                  // nothing and is never held.
                  {1160ms, 80ms, 0ms, true},
              });
}

// A loop whose served connections alone keep it busy: the budget owes at
// most the longest wait's share, and the intake still takes in once each
// longest wait since it last did.
TEST(ProcessorShare, AnIntakeIsNeverHeldLongerThanItsLongestWait) {
  ProcessorShare share(0.5, 1ms, 20ms);
  walk(share, {
                  {0ms, 0ms, 0ms, true},
                  // 1 ms in hand and 5 ms of share against 10 ms spent: 4 ms
                  // owed, 8 ms of holding.
                  {10ms, 10ms, 8ms, false},
                  // 10 ms owed, but 22 ms have gone since the last intake.
                  {22ms, 22ms, 0ms, true},
                  // Still busy: held again, for what is left of the longest
                  // wait since that intake.
                  {25ms, 25ms, 17ms, false},
                  {39ms, 39ms, 3ms, false},
                  {42ms, 42ms, 0ms, true},
                  // It owes at most the longest wait's share (10 ms): a rest
                  // as long as that wait pays it off, however long the loop
                  // was busy before.
                  {62ms, 42ms, 0ms, true},
                  {72ms, 42ms, 0ms, true},
              });
}

// A long rest refills the burst and no more; clocks read out of order add
// and take nothing.
TEST(ProcessorShare, ARestRefillsTheBurstOnlyAndClocksOutOfOrderCountForNothing) {
  ProcessorShare share(0.5, 10ms, 1s);
  walk(share, {
                  {0ms, 0ms, 0ms, true},
                  {1h, 0ms, 0ms, true},
                  // 20 ms spent in 20 ms: 10 in hand and 10 of share pay
                  // for all of it.
                  {1h + 20ms, 20ms, 0ms, true},
                  // 20 ms more: 10 of share pays half, 10 ms owed.
                  {1h + 40ms, 40ms, 20ms, false},
                  // A wall clock read before the last look, and a thread's
                  // count below the last: nothing refilled, nothing spent.
                  {1h + 30ms, 30ms, 20ms, false},
                  {1h + 60ms, 40ms, 0ms, true},
              });
}

// The calling thread's processor time grows with its own work and not
// with another thread's.
TEST(ProcessorShare, TheThreadsProcessorTimeIsItsOwn) {
  const auto before = processor_time_of_this_thread();
  std::thread([] {
    const auto until = processor_time_of_this_thread() + 30ms;
    while (processor_time_of_this_thread() < until) {
    }
  }).join();
  const auto other = processor_time_of_this_thread() - before;
  EXPECT_LT(other, 20ms) << "another thread's work was counted as this one's";
  const auto start = processor_time_of_this_thread();
  while (processor_time_of_this_thread() - start < 10ms) {
  }
  EXPECT_GE(processor_time_of_this_thread() - start, 10ms);
}

}  // namespace
}  // namespace dz
