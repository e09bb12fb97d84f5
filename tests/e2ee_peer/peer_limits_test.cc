// The per-holder limits of the peer sessions on their own: places taken
// back oldest first within a key, the handshake gate's two caps, and the
// handshake budget.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "e2ee_peer/evicting_places.h"
#include "e2ee_peer/handshake_gate.h"

namespace dz {
namespace {

TEST(EvictingPlaces, ANewcomerAtTheCapTakesTheOldestPlaceOfItsKeyOnly) {
  EvictingPlaces places(2);
  std::vector<int> evicted;
  auto enter = [&](std::string_view key, int who) {
    return places.enter(key, [&evicted, who] { evicted.push_back(who); });
  };
  EvictingPlace a1 = enter("a", 1);
  EvictingPlace a2 = enter("a", 2);
  EvictingPlace b1 = enter("b", 10);
  EXPECT_TRUE(evicted.empty());
  EvictingPlace a3 = enter("a", 3);
  EXPECT_EQ(evicted, std::vector<int>{1});  // the oldest of "a"; "b" untouched
  EXPECT_EQ(places.held("a"), 2u);
  EXPECT_EQ(places.held("b"), 1u);

  // A place given back frees room: no one is evicted for the next.
  a2.leave();
  EvictingPlace a4 = enter("a", 4);
  EXPECT_EQ(evicted, std::vector<int>{1});
  // Leaving a place already taken back gives nothing back twice.
  a1.leave();
  EXPECT_EQ(places.held("a"), 2u);
  EvictingPlace a5 = enter("a", 5);
  EXPECT_EQ(evicted, (std::vector<int>{1, 3}));
  EXPECT_EQ(places.held(), 3u);
  {
    EvictingPlace moved = std::move(a5);
    EXPECT_EQ(places.held("a"), 2u);
  }
  EXPECT_EQ(places.held("a"), 1u);
  b1 = EvictingPlace();
  EXPECT_EQ(places.held("b"), 0u);
  EXPECT_EQ(places.held(), 1u);
}

TEST(HandshakeGate, TheBudgetAllowsTheBurstThenTheRate) {
  using Clock = HandshakeGate::Clock;
  HandshakeGateOptions spent;
  spent.per_second = 0.001;  // nothing comes back within the test
  spent.burst = 3;
  HandshakeGate gate(spent);
  EXPECT_EQ(gate.take_computation(), Clock::duration::zero());
  EXPECT_EQ(gate.take_computation(), Clock::duration::zero());
  EXPECT_EQ(gate.take_computation(), Clock::duration::zero());
  // The next turn is some 1,000 s away: refused, nothing taken.
  EXPECT_FALSE(gate.take_computation().has_value());

  HandshakeGateOptions refilling;
  refilling.per_second = 1'000;
  refilling.burst = 1;
  HandshakeGate refilled(refilling);
  EXPECT_EQ(refilled.take_computation(), Clock::duration::zero());
  // 20 ms refill 20 computations, but the burst holds only one.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(refilled.take_computation(), Clock::duration::zero());
  EXPECT_GT(refilled.take_computation(), Clock::duration::zero());
}

// Once the budget is spent, queued turns are served as tokens come: newest
// first (or oldest first when asked), the next in line told to watch the
// refill and each served turn woken; a turn that waited its longest wait
// lapses, and a turn granted and never used goes back to the budget.
TEST(HandshakeGate, QueuedTurnsAreServedInTheChosenOrder) {
  using Kind = HandshakeGate::Claim::Kind;
  for (const bool newest_first : {true, false}) {
    SCOPED_TRACE(newest_first ? "newest first" : "oldest first");
    HandshakeGateOptions options;
    options.per_second = 20;  // a token every 50 ms
    options.burst = 1;
    options.max_wait = std::chrono::seconds(5);
    options.newest_first = newest_first;
    HandshakeGate gate(options);
    ASSERT_EQ(gate.take_computation(), HandshakeGate::Clock::duration::zero());  // the burst
    std::vector<int> wakes(3, 0);
    std::vector<std::shared_ptr<HandshakeGate::Turn>> turns;
    for (int i = 0; i < 3; ++i) turns.push_back(gate.queue_turn([&wakes, i] { ++wakes[static_cast<std::size_t>(i)]; }));
    const std::size_t first = newest_first ? 2 : 0;
    const std::size_t last = newest_first ? 0 : 2;
    // The next in line waits for the refill, the others for their lapse.
    const HandshakeGate::Claim next = gate.claim(*turns[first]);
    ASSERT_EQ(next.kind, Kind::Wait);
    EXPECT_LE(next.until, HandshakeGate::Clock::now() + std::chrono::milliseconds(50));
    EXPECT_GT(gate.claim(*turns[1]).until, HandshakeGate::Clock::now() + std::chrono::seconds(4));
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    // Whoever claims first serves the next in line, which is woken.
    const int woken_before = wakes[first];
    EXPECT_EQ(gate.claim(*turns[last]).kind, Kind::Wait);
    EXPECT_GT(wakes[first], woken_before);
    EXPECT_EQ(gate.claim(*turns[first]).kind, Kind::Granted);
    // Granted and never used: given back, the middle turn is served with it.
    gate.leave(*turns[first]);
    EXPECT_EQ(gate.claim(*turns[1]).kind, Kind::Granted);
    gate.leave(*turns[last]);
  }

  HandshakeGateOptions brief;
  brief.per_second = 0.001;
  brief.burst = 1;
  brief.max_wait = std::chrono::milliseconds(20);
  HandshakeGate gate(brief);
  std::shared_ptr<HandshakeGate::Turn> at_once = gate.queue_turn({});
  EXPECT_EQ(gate.claim(*at_once).kind, Kind::Granted);  // the burst, at once
  std::shared_ptr<HandshakeGate::Turn> late = gate.queue_turn({});
  EXPECT_EQ(gate.claim(*late).kind, Kind::Wait);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(gate.claim(*late).kind, Kind::Lapsed);
}

// A computation taken and never made (its phone went while its job
// waited) goes to the next in line at once: its turn is granted and it is
// woken, not left to find it at its next look.
TEST(HandshakeGate, AComputationGivenBackGoesToTheNextInLineAtOnce) {
  using Kind = HandshakeGate::Claim::Kind;
  HandshakeGateOptions options;
  options.per_second = 0.001;  // no refill within the test
  options.burst = 1;
  HandshakeGate gate(options);
  ASSERT_EQ(gate.take_computation(), HandshakeGate::Clock::duration::zero());  // the burst
  int woken = 0;
  std::shared_ptr<HandshakeGate::Turn> next = gate.queue_turn([&woken] { ++woken; });
  ASSERT_EQ(gate.claim(*next).kind, Kind::Wait);
  const int woken_before = woken;
  gate.give_back_computation();
  EXPECT_GT(woken, woken_before);
  EXPECT_EQ(gate.claim(*next).kind, Kind::Granted);
  gate.leave(*next);
}

// Tokens that come faster than a couple of milliseconds apart are not
// watched one by one: the next in line is told to look again no sooner than
// 2 ms on, and then finds several turns' worth, granted together (their
// waiters woken at once, so that their computations run back to back).
TEST(HandshakeGate, FastTokensAreGrantedTogether) {
  using Clock = HandshakeGate::Clock;
  using Kind = HandshakeGate::Claim::Kind;
  HandshakeGateOptions options;
  options.per_second = 3'000;  // a token every third of a millisecond
  options.least_per_second = 3'000;
  options.burst = 10;
  options.max_wait = std::chrono::seconds(5);
  HandshakeGate gate(options);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(gate.take_computation(), Clock::duration::zero());  // the burst
  std::vector<int> wakes(64, 0);
  std::vector<std::shared_ptr<HandshakeGate::Turn>> turns;
  for (std::size_t i = 0; i < wakes.size(); ++i) turns.push_back(gate.queue_turn([&wakes, i] { ++wakes[i]; }));
  // Tokens that came while the turns were queued (a slow machine may stall
  // between two of them) go to the first; the first left waiting is the
  // next in line.
  std::size_t head = 0;
  Clock::time_point asked;
  HandshakeGate::Claim next{Kind::Granted, {}};
  for (; head + 5 < turns.size(); ++head) {
    asked = Clock::now();
    next = gate.claim(*turns[head]);
    if (next.kind == Kind::Wait) break;
  }
  ASSERT_EQ(next.kind, Kind::Wait);
  EXPECT_GE(next.until - asked, std::chrono::milliseconds(2));
  EXPECT_LT(next.until - asked, std::chrono::seconds(1));  // the refill, not its lapse (5 s)
  std::this_thread::sleep_until(next.until);
  std::fill(wakes.begin(), wakes.end(), 0);
  EXPECT_EQ(gate.claim(*turns[head]).kind, Kind::Granted);
  // 2 ms bring six tokens: the next four turns granted by that one claim
  // too, in the order they came, their waiters woken.
  for (std::size_t i = head + 1; i <= head + 4; ++i) {
    EXPECT_EQ(wakes[i], 1) << i;
    EXPECT_EQ(gate.claim(*turns[i]).kind, Kind::Granted) << i;
  }
  for (auto& t : turns) gate.leave(*t);
}

// Past the burst, computations are handed out as turns in order of asking,
// each one later than the one before, up to the longest wait; a turn given
// back moves the later ones up.
TEST(HandshakeGate, ASpentBudgetHandsOutTurnsUpToTheLongestWait) {
  using Clock = HandshakeGate::Clock;
  HandshakeGateOptions options;
  options.per_second = 10;  // a turn every 100 ms
  options.burst = 1;
  options.max_wait = std::chrono::milliseconds(250);
  HandshakeGate gate(options);
  ASSERT_EQ(gate.take_computation(), Clock::duration::zero());
  const auto first = gate.take_computation();
  const auto second = gate.take_computation();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_GT(*first, std::chrono::milliseconds(50));
  EXPECT_LE(*first, std::chrono::milliseconds(100));
  EXPECT_GT(*second, *first);
  EXPECT_LE(*second, std::chrono::milliseconds(200));
  // The third would come some 300 ms away.
  EXPECT_FALSE(gate.take_computation().has_value());
  gate.give_back_computation();
  const auto again = gate.take_computation();
  ASSERT_TRUE(again.has_value());
  EXPECT_LE(*again, std::chrono::milliseconds(200));
}

// The budget's rate is what its waiting turns need to be served within
// the queue's wait, between the least rate and the most: the tenth
// computation owed past a spent burst comes 10 / rate away.
TEST(HandshakeGate, TheBudgetRunsAtTheRateItsWaitingTurnsNeedWithinItsBounds) {
  using Seconds = std::chrono::duration<double>;
  struct Case {
    std::size_t waiting;
    double rate;
  };
  for (const Case c : {Case{1, 5.0}, Case{50, 50.0}, Case{500, 100.0}}) {
    SCOPED_TRACE(c.waiting);
    HandshakeGateOptions options;
    options.per_second = 100;
    options.least_per_second = 5;
    options.queue_wait = std::chrono::seconds(1);
    options.burst = 1;
    options.max_wait = std::chrono::seconds(60);
    HandshakeGate gate(options);
    // The first turn takes the burst; the rest wait.
    std::vector<std::shared_ptr<HandshakeGate::Turn>> turns;
    for (std::size_t i = 0; i <= c.waiting; ++i) turns.push_back(gate.queue_turn({}));
    ASSERT_EQ(gate.waiting(), c.waiting);
    std::optional<HandshakeGate::Clock::duration> tenth;
    for (int i = 0; i < 10; ++i) tenth = gate.take_computation();
    ASSERT_TRUE(tenth.has_value());
    // Refills between the calls only bring it closer; a stall of the test
    // of up to 40 % of the span is allowed for.
    const double expected = 10.0 / c.rate;
    EXPECT_LE(Seconds(*tenth).count(), expected * 1.001);
    EXPECT_GE(Seconds(*tenth).count(), expected * 0.6);
  }
}

// A waiting turn past its due time asks for the most, and once it has gone
// the rate falls back to the least: the next computation owed past a spent
// burst comes 1 / rate away.
TEST(HandshakeGate, ATurnPastItsDueTimeAsksForTheMostUntilItGoes) {
  using Clock = HandshakeGate::Clock;
  HandshakeGateOptions options;
  options.per_second = 1'000;
  options.least_per_second = 1;
  options.queue_wait = std::chrono::milliseconds(20);
  options.max_wait = std::chrono::seconds(60);
  options.burst = 1;
  HandshakeGate gate(options);
  ASSERT_EQ(gate.take_computation(), Clock::duration::zero());
  auto turn = gate.queue_turn({});
  ASSERT_EQ(gate.waiting(), 1u);
  // After `pause`, the refill (capped at the burst) gives one computation
  // at once; how far away the one after it is.
  const auto owed_after = [&gate](std::chrono::milliseconds pause) {
    std::this_thread::sleep_for(pause);
    EXPECT_EQ(gate.take_computation(), Clock::duration::zero());
    const auto next = gate.take_computation();
    EXPECT_TRUE(next.has_value());
    return next.value_or(Clock::duration::max());
  };
  // Past its due time, never claimed: at the most, 1 ms away (a stall of
  // the test only brings it closer).
  EXPECT_LE(owed_after(std::chrono::milliseconds(40)), std::chrono::milliseconds(5));
  // Gone, it asks for nothing: at the least, a second away (a stall of
  // the test of up to half of it is allowed for).
  gate.leave(*turn);
  EXPECT_EQ(gate.waiting(), 0u);
  const auto at_least = owed_after(std::chrono::milliseconds(15));
  EXPECT_GE(at_least, std::chrono::milliseconds(500));
}

// A burst that comes at once is served at one even rate by its due time,
// not slower as it drains: a rate of the number left would fall with each
// turn served, down to the least, and leave the burst's tail past its
// longest wait.
TEST(HandshakeGate, ABurstOfTurnsIsServedByItsDueTimeAtOneRate) {
  using Clock = HandshakeGate::Clock;
  using Kind = HandshakeGate::Claim::Kind;
  HandshakeGateOptions options;
  options.per_second = 1'000;
  options.least_per_second = 10;
  options.queue_wait = std::chrono::milliseconds(500);
  options.max_wait = std::chrono::seconds(1);
  // Room for every turn owed, so that a stall of this test loses none.
  options.burst = 1'000;
  HandshakeGate gate(options);
  for (int i = 0; i < 1'000; ++i) ASSERT_EQ(gate.take_computation(), Clock::duration::zero()) << i;
  const Clock::time_point start = Clock::now();
  std::vector<std::shared_ptr<HandshakeGate::Turn>> turns;
  for (int i = 0; i < 100; ++i) turns.push_back(gate.queue_turn({}));
  ASSERT_EQ(gate.waiting(), 100u);
  std::size_t granted = 0;
  std::size_t lapsed = 0;
  Clock::time_point last_granted = start;
  std::vector<bool> done(turns.size(), false);
  while (granted + lapsed < turns.size()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    for (std::size_t i = 0; i < turns.size(); ++i) {
      if (done[i]) continue;
      const HandshakeGate::Claim claim = gate.claim(*turns[i]);
      if (claim.kind == Kind::Wait) continue;
      done[i] = true;
      if (claim.kind == Kind::Granted) {
        ++granted;
        last_granted = Clock::now();
      } else {
        ++lapsed;
      }
    }
  }
  EXPECT_EQ(lapsed, 0u);
  EXPECT_EQ(granted, turns.size());
  // 100 turns due within 0.5 s ask for 200 a second, not the most (1,000 a
  // second would serve them in 0.1 s).
  EXPECT_GE(last_granted - start, std::chrono::milliseconds(350));
}

// Handshakes waiting for the phone and message 1s waiting for their turn
// each have a cap of their own, the oldest out at either: a flood of one
// kind never takes the other's places.
TEST(HandshakeGate, HoldsItsCapsOfUnfinishedHandshakesAndWaitingTurnsOldestOut) {
  HandshakeGateOptions options;
  options.max_unfinished = 3;
  options.max_waiting = 2;
  HandshakeGate gate(options);
  std::vector<int> evicted;
  auto evicts = [&evicted](int who) { return [&evicted, who] { evicted.push_back(who); }; };
  std::vector<EvictingPlace> owing;
  std::vector<EvictingPlace> waiting;
  for (int i = 0; i < 5; ++i) owing.push_back(gate.enter(evicts(i)));
  EXPECT_EQ(evicted, (std::vector<int>{0, 1}));
  for (int i = 10; i < 14; ++i) waiting.push_back(gate.enter_waiting(evicts(i)));
  EXPECT_EQ(evicted, (std::vector<int>{0, 1, 10, 11}));
  owing.push_back(gate.enter(evicts(5)));
  EXPECT_EQ(evicted, (std::vector<int>{0, 1, 10, 11, 2}));
  EXPECT_EQ(gate.unfinished(), 3u);
  owing.clear();
  EXPECT_EQ(gate.unfinished(), 0u);
  waiting.push_back(gate.enter_waiting(evicts(14)));
  EXPECT_EQ(evicted, (std::vector<int>{0, 1, 10, 11, 2, 12}));
  EXPECT_EQ(gate.waiting_evicted(), 3u);
}

}  // namespace
}  // namespace dz
