// The queues between the relay link and its peers, on a multi-threaded
// runtime with producers and the consumer on strands of their own: room
// waited for and granted in order, one waiting producer woken per free
// slot, a close that wakes waiting producers and lets the consumer drain,
// and a cancelled wait that ends at once and hands its wakeup on.
#include "remote_relay/relay_queue.h"

#include "remote_relay/relay_outbound.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/runtime.h"

namespace dz::remote_relay {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

template <class T>
std::future<T> spawn(Runtime& rt, Task<T> task) {
  return asio::co_spawn(asio::make_strand(rt.executor()), std::move(task), asio::use_future);
}

TEST(RelayQueue, ProducersWaitForRoomAndAllGetIn) {
  Runtime rt(4);
  RelayQueue<int> queue(2);
  // Eight producers push 100 items each through a queue of two.
  std::vector<std::future<bool>> producers;
  for (int p = 0; p < 8; ++p) {
    producers.push_back(spawn(rt, [](RelayQueue<int>& q, int p) -> Task<bool> {
      for (int i = 0; i < 100; ++i) {
        if (!co_await q.push(p * 1000 + i)) co_return false;
      }
      co_return true;
    }(queue, p)));
  }
  auto consumer = spawn(rt, [](RelayQueue<int>& q) -> Task<std::vector<int>> {
    std::vector<int> got;
    while (got.size() < 800) {
      auto item = co_await q.pop();
      if (!item) break;
      got.push_back(*item);
    }
    co_return got;
  }(queue));
  ASSERT_EQ(consumer.wait_for(10s), std::future_status::ready);
  std::vector<int> got = consumer.get();
  ASSERT_EQ(got.size(), 800u);
  // Each producer's items arrive in its own order.
  std::vector<int> next(8, 0);
  for (int v : got) {
    EXPECT_EQ(v % 1000, next[v / 1000]);
    ++next[v / 1000];
  }
  for (auto& p : producers) EXPECT_TRUE(p.get());
}

// A RelayBell that counts the wakeups it delivers, and can end the next
// rung wait as a cancelled one (a waiter cancelled just as it was rung).
std::atomic<int> g_wakeups{0};
std::atomic<bool> g_give_up_next{false};
// Waits begun: a producer waits on its bell only once it stands in line.
std::atomic<int> g_waits{0};
class CountingBell {
 public:
  Task<bool> wait() {
    ++g_waits;
    const bool rung = co_await bell_.wait();
    if (rung && g_give_up_next.exchange(false)) co_return false;
    if (rung) ++g_wakeups;
    co_return rung;
  }
  void ring() { bell_.ring(); }

 private:
  RelayBell bell_;
};

// Waits until `f` holds (the producers' strands run on other threads).
template <class F>
bool eventually(F f) {
  for (int i = 0; i < 2000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// 200 producers wait on a full queue of one and get in one by one, in the
// order they came: each is woken once, 200 wakeups in all, where waking
// every waiter at each pop would make about 20,000. A producer whose wait
// is cancelled after it was woken passes the slot on to the next.
TEST(RelayQueue, EachFreeSlotWakesOneWaitingProducerInOrder) {
  Runtime rt(4);
  using Queue = RelayQueue<int, CountingBell>;
  Queue queue(1);
  ASSERT_EQ(queue.try_push(-1), Queue::Push::Queued);
  constexpr int kProducers = 200;
  g_waits = 0;
  std::vector<std::future<bool>> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.push_back(spawn(rt, [](Queue& q, int p) -> Task<bool> { co_return co_await q.push(p); }(queue, p)));
    // Each stands in line before the next comes: the line's order is known.
    ASSERT_TRUE(eventually([&] { return g_waits == p + 1; }));
    ASSERT_EQ(producers.back().wait_for(0ms), std::future_status::timeout);
  }
  g_wakeups = 0;
  std::vector<int> got;
  for (int i = 0; i <= kProducers; ++i) {
    std::optional<int> item;
    ASSERT_TRUE(eventually([&] { return (item = queue.try_pop()).has_value(); })) << "after " << i << " items";
    got.push_back(*item);
  }
  std::vector<int> expected{-1};
  for (int p = 0; p < kProducers; ++p) expected.push_back(p);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(g_wakeups.load(), kProducers);
  for (auto& p : producers) EXPECT_TRUE(p.get());
}

// A waiter woken for the one free slot whose wait ends as cancelled (the
// session was ending as the ring came) must not take the wakeup with it:
// the waiter behind it gets the slot.
TEST(RelayQueue, AWokenWaiterThatGivesUpHandsTheSlotOn) {
  Runtime rt(2);
  using Queue = RelayQueue<int, CountingBell>;
  Queue queue(1);
  ASSERT_EQ(queue.try_push(0), Queue::Push::Queued);
  auto first = spawn(rt, queue.push(1));
  ASSERT_EQ(first.wait_for(20ms), std::future_status::timeout);
  auto second = spawn(rt, queue.push(2));
  ASSERT_EQ(second.wait_for(20ms), std::future_status::timeout);
  g_give_up_next = true;
  ASSERT_EQ(queue.try_pop(), std::optional<int>(0));
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(first.get());
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(second.get());
  EXPECT_EQ(queue.try_pop(), std::optional<int>(2));
}

TEST(RelayQueue, CloseFailsWaitingProducersAndTheConsumerDrains) {
  Runtime rt(2);
  RelayQueue<int> queue(1);
  ASSERT_EQ(queue.try_push(1), RelayQueue<int>::Push::Queued);
  EXPECT_EQ(queue.try_push(2), RelayQueue<int>::Push::Full);
  auto waiting = spawn(rt, queue.push(3));
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  queue.close();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
  EXPECT_EQ(queue.try_push(4), RelayQueue<int>::Push::Closed);
  auto drained = spawn(rt, [](RelayQueue<int>& q) -> Task<std::vector<int>> {
    std::vector<int> got;
    while (auto item = co_await q.pop()) got.push_back(*item);
    co_return got;
  }(queue));
  ASSERT_EQ(drained.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(drained.get(), std::vector<int>{1});
}

// A peer session ending cancels its pending receive: the wait must end at
// once, and a later ring must still reach the next waiter.
TEST(RelayQueue, ACancelledPopEndsAtOnceAndTheQueueStillWorks) {
  Runtime rt(2);
  RelayQueue<int> queue(4);
  auto strand = asio::make_strand(rt.executor());
  asio::cancellation_signal cancel;
  auto popped = asio::co_spawn(strand, queue.pop(), asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  EXPECT_EQ(popped.wait_for(50ms), std::future_status::timeout);
  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(popped.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(popped.get().has_value());
  auto next = asio::co_spawn(strand, queue.pop(), asio::use_future);
  ASSERT_EQ(queue.try_push(7), RelayQueue<int>::Push::Queued);
  ASSERT_EQ(next.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(next.get(), std::optional<int>(7));
}

relay::RelayFrame frame_for(relay::RelayFrameKind kind, std::uint8_t peer) {
  relay::RelayFrame f;
  f.kind = kind;
  f.peer_id.fill(peer);
  if (kind == relay::RelayFrameKind::Data) f.payload = {peer};
  return f;
}

// The link's writer takes the phones' Data frames before the Closes queued
// ahead of them, and a lane full of Closes leaves room for Data: a phone's
// reply never waits behind a relay's burst of ended peers. Each lane keeps
// its own order, and a closed queue fails both.
TEST(RelayOutbound, DataGoesBeforeQueuedClosesAndTheirLaneNeverFillsIt) {
  using relay::RelayFrameKind;
  RelayOutbound out(2, 3);
  for (std::uint8_t p = 1; p <= 3; ++p) {
    ASSERT_EQ(out.try_push(frame_for(RelayFrameKind::Close, p)), RelayOutbound::Push::Queued);
  }
  EXPECT_EQ(out.try_push(frame_for(RelayFrameKind::Close, 4)), RelayOutbound::Push::Full);
  ASSERT_EQ(out.try_push(frame_for(RelayFrameKind::Data, 7)), RelayOutbound::Push::Queued);
  ASSERT_EQ(out.try_push(frame_for(RelayFrameKind::Data, 8)), RelayOutbound::Push::Queued);
  EXPECT_EQ(out.try_push(frame_for(RelayFrameKind::Data, 9)), RelayOutbound::Push::Full);
  std::vector<std::pair<RelayFrameKind, int>> order;
  while (auto f = out.try_pop()) order.emplace_back(f->kind, f->peer_id[0]);
  const std::vector<std::pair<RelayFrameKind, int>> expected{{RelayFrameKind::Data, 7},
                                                             {RelayFrameKind::Data, 8},
                                                             {RelayFrameKind::Close, 1},
                                                             {RelayFrameKind::Close, 2},
                                                             {RelayFrameKind::Close, 3}};
  EXPECT_EQ(order, expected);
  out.close();
  EXPECT_EQ(out.try_push(frame_for(RelayFrameKind::Data, 1)), RelayOutbound::Push::Closed);
  EXPECT_EQ(out.try_push(frame_for(RelayFrameKind::Close, 1)), RelayOutbound::Push::Closed);
}

// A producer waiting for room in one lane is woken by the consumer's pop
// of that lane, and the consumer, waiting on both, by a push to either.
TEST(RelayOutbound, TheConsumerWakesForEitherLane) {
  Runtime rt(2);
  RelayOutbound out(1, 1);
  auto consumer = spawn(rt, [](RelayOutbound& o) -> Task<std::vector<int>> {
    std::vector<int> got;
    while (got.size() < 4) {
      if (auto f = o.try_pop()) {
        got.push_back(f->peer_id[0]);
        continue;
      }
      if (!co_await o.wait_for_items()) break;
    }
    co_return got;
  }(out));
  auto closes = spawn(rt, [](RelayOutbound& o) -> Task<bool> {
    for (std::uint8_t p : {1, 2}) {
      relay::RelayFrame f = frame_for(relay::RelayFrameKind::Close, p);
      if (!co_await o.push(std::move(f))) co_return false;
    }
    co_return true;
  }(out));
  auto data = spawn(rt, [](RelayOutbound& o) -> Task<bool> {
    for (std::uint8_t p : {3, 4}) {
      relay::RelayFrame f = frame_for(relay::RelayFrameKind::Data, p);
      if (!co_await o.push(std::move(f))) co_return false;
    }
    co_return true;
  }(out));
  ASSERT_EQ(consumer.wait_for(10s), std::future_status::ready);
  std::vector<int> got = consumer.get();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_TRUE(closes.get());
  EXPECT_TRUE(data.get());
}


// Data may go first, but a Close behind a Data lane that its producers keep
// full goes out within kCloseWaitFrames Data frames: ended peers do not
// wait on a streamed terminal. And the Close never passes a Data frame
// queued before it, however long the lane (its own peer's last message is
// among those).
TEST(RelayOutbound, ACloseBehindABusyDataLaneGoesWithinItsBoundAndAfterOlderData) {
  using relay::RelayFrameKind;
  struct Case {
    const char* what;
    std::size_t lane;        // the Data lane's length, kept full
    std::size_t before;      // Data frames queued before the Close
    std::size_t expect_data; // Data frames written before it
  };
  const Case cases[] = {
      {"a lane of the bound's length", kCloseWaitFrames, kCloseWaitFrames, kCloseWaitFrames},
      {"a lane longer than the bound: the older frames first", 4 * kCloseWaitFrames, 4 * kCloseWaitFrames,
       4 * kCloseWaitFrames},
      {"a short lane: the bound counts newer frames too", 8, 8, kCloseWaitFrames},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RelayOutbound out(c.lane, 4);
    std::uint8_t next = 0;
    for (std::size_t i = 0; i < c.before; ++i) {
      ASSERT_EQ(out.try_push(frame_for(RelayFrameKind::Data, ++next)), RelayOutbound::Push::Queued);
    }
    const std::uint8_t own_last = next;  // the Close's own peer's last Data
    ASSERT_EQ(out.try_push(frame_for(RelayFrameKind::Close, own_last)), RelayOutbound::Push::Queued);
    std::size_t data_before = 0;
    bool own_data_seen = false;
    bool closed = false;
    for (int i = 0; i < 20'000 && !closed; ++i) {
      std::optional<relay::RelayFrame> f = out.try_pop();
      ASSERT_TRUE(f.has_value());
      if (f->kind == RelayFrameKind::Close) {
        closed = true;
        break;
      }
      if (data_before < c.before && f->peer_id[0] == own_last) own_data_seen = true;
      ++data_before;
      // The phones keep the lane full.
      ASSERT_EQ(out.try_push(frame_for(RelayFrameKind::Data, ++next)), RelayOutbound::Push::Queued);
    }
    ASSERT_TRUE(closed) << "the Close never left a busy Data lane";
    EXPECT_TRUE(own_data_seen);
    EXPECT_EQ(data_before, c.expect_data);
  }
}

// Sessions on other threads queue their last Data and then their Close
// while the writer pops on a thread of its own: the writer must never see
// a peer's Close before its Data (read under two locks, both could land
// between its look at one lane and its look at the other). The producers
// only count what the queue refused and the writer only records what it
// saw; the writer stops once every producer has ended and the queue is
// empty, however many frames it got, and everything is asserted after the
// join, so a fault fails the test instead of leaving a thread waiting.
TEST(RelayOutbound, ASessionsCloseNeverPassesItsOwnDataAcrossThreads) {
  constexpr int kProducers = 4;
  constexpr int kPeersEach = 20'000;
  RelayOutbound out(1 << 20, 1 << 20);
  std::atomic<int> producing{kProducers};
  std::vector<int> refused(kProducers, 0);  // each written by its producer only
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPeersEach; ++i) {
        relay::RelayFrame data;
        data.kind = relay::RelayFrameKind::Data;
        data.peer_id[0] = static_cast<std::uint8_t>(p);
        std::memcpy(data.peer_id.data() + 1, &i, sizeof i);
        data.payload = {1};
        relay::RelayFrame close = data;
        close.kind = relay::RelayFrameKind::Close;
        close.payload.clear();
        if (out.try_push(std::move(data)) != RelayOutbound::Push::Queued) ++refused[p];
        if (out.try_push(std::move(close)) != RelayOutbound::Push::Queued) ++refused[p];
      }
      producing.fetch_sub(1, std::memory_order_release);
    });
  }
  enum Seen : std::uint8_t { kNothing, kData, kDataThenClose };
  std::vector<std::vector<std::uint8_t>> seen(kProducers, std::vector<std::uint8_t>(kPeersEach, kNothing));
  int out_of_order = 0;  // Closes written before their peer's Data
  int unknown = 0;       // frames no producer queued, or queued once and written twice
  int frames = 0;
  for (;;) {
    // Read before the pop: a producer that has ended queued everything
    // before it said so, and an empty queue after that is the end.
    const bool ended = producing.load(std::memory_order_acquire) == 0;
    std::optional<relay::RelayFrame> f = out.try_pop();
    if (!f) {
      if (ended) break;
      std::this_thread::yield();
      continue;
    }
    ++frames;
    int i = 0;
    std::memcpy(&i, f->peer_id.data() + 1, sizeof i);
    if (f->peer_id[0] >= kProducers || i < 0 || i >= kPeersEach) {
      ++unknown;
      continue;
    }
    std::uint8_t& state = seen[f->peer_id[0]][i];
    if (f->kind == relay::RelayFrameKind::Data) {
      if (state != kNothing) ++unknown;
      state = kData;
    } else if (state == kData) {
      state = kDataThenClose;
    } else if (state == kNothing) {
      ++out_of_order;
    } else {
      ++unknown;
    }
  }
  for (std::thread& t : producers) t.join();
  EXPECT_EQ(refused, std::vector<int>(kProducers, 0));
  EXPECT_EQ(out_of_order, 0);
  EXPECT_EQ(unknown, 0);
  EXPECT_EQ(frames, 2 * kProducers * kPeersEach);
}

}  // namespace
}  // namespace dz::remote_relay
