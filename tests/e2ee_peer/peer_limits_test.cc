// The per-holder limits of the peer sessions on their own: places taken
// back oldest first within a key, and the handshake budget.
#include <gtest/gtest.h>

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
  HandshakeGateOptions spent;
  spent.per_second = 0.001;  // nothing comes back within the test
  spent.burst = 3;
  HandshakeGate gate(spent);
  EXPECT_TRUE(gate.take_computation());
  EXPECT_TRUE(gate.take_computation());
  EXPECT_TRUE(gate.take_computation());
  EXPECT_FALSE(gate.take_computation());

  HandshakeGateOptions refilling;
  refilling.per_second = 1'000;
  refilling.burst = 1;
  HandshakeGate refilled(refilling);
  EXPECT_TRUE(refilled.take_computation());
  // 20 ms refill 20 computations, but the burst holds only one.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(refilled.take_computation());
}

TEST(HandshakeGate, HoldsItsCapOfUnfinishedHandshakesOldestOut) {
  HandshakeGateOptions options;
  options.max_unfinished = 3;
  HandshakeGate gate(options);
  std::vector<int> evicted;
  std::vector<EvictingPlace> places;
  for (int i = 0; i < 5; ++i) places.push_back(gate.enter([&evicted, i] { evicted.push_back(i); }));
  EXPECT_EQ(evicted, (std::vector<int>{0, 1}));
  EXPECT_EQ(gate.unfinished(), 3u);
  places.clear();
  EXPECT_EQ(gate.unfinished(), 0u);
}

}  // namespace
}  // namespace dz
