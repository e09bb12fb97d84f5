#include "events/broadcast_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <variant>

#include "storage/storage_test_util.h"

namespace dz {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using Rx = BroadcastReceiver<std::uint64_t>;
using Tx = BroadcastSender<std::uint64_t>;

/// The value, or the error, of one try_recv; "empty" when nothing is ready.
std::string take(Rx& rx) {
  auto r = rx.try_recv();
  if (!r) return "empty";
  if (!r->ok()) return r->error().debug();
  return std::to_string(**r);
}

TEST(BroadcastChannelTest, ReceiverGetsOnlyValuesSentAfterSubscribing) {
  Tx tx(8, 8);
  for (std::uint64_t v = 1; v <= 5; ++v) EXPECT_EQ(tx.send(v * 10), v);
  Rx rx = tx.subscribe();
  EXPECT_EQ(take(rx), "empty");
  tx.send(60);
  tx.send(70);
  EXPECT_EQ(take(rx), "60");
  EXPECT_EQ(take(rx), "70");
  EXPECT_EQ(take(rx), "empty");
}

TEST(BroadcastChannelTest, LaggingReceiverLearnsHowManyItLostOnce) {
  Tx tx(3, 3);  // rounded up to 4 slots
  EXPECT_EQ(tx.capacity(), 4u);
  Rx slow = tx.subscribe();
  Rx fast = tx.subscribe();
  for (std::uint64_t v = 1; v <= 10; ++v) {
    tx.send(v);
    EXPECT_EQ(take(fast), std::to_string(v));  // a receiver that keeps up loses nothing
  }
  EXPECT_EQ(take(slow), "Lagged(6)");
  for (const char* want : {"7", "8", "9", "10", "empty"}) EXPECT_EQ(take(slow), want);
  EXPECT_EQ(slow.lagged_total(), 6u);
  EXPECT_EQ(fast.lagged_total(), 0u);
}

TEST(BroadcastChannelTest, ReceiversSeeClosedAfterTheLastSenderAndTheLastValue) {
  std::optional<Tx> tx;
  tx.emplace(4, 4);
  Rx rx = tx->subscribe();
  std::optional<Tx> copy = *tx;
  tx->send(1);
  tx.reset();
  EXPECT_EQ(take(rx), "1");
  EXPECT_EQ(take(rx), "empty");  // a copy still sends
  copy->send(2);
  copy.reset();
  EXPECT_EQ(take(rx), "2");
  EXPECT_EQ(take(rx), "Closed");
  EXPECT_EQ(take(rx), "Closed");
}

TEST(BroadcastChannelTest, RecentReturnsTheNewestReplayValuesOldestFirst) {
  Tx tx(8, 5);
  EXPECT_TRUE(tx.recent(10).empty());
  for (std::uint64_t v = 1; v <= 20; ++v) tx.send(v);
  EXPECT_EQ(tx.recent(3), (std::vector<std::uint64_t>{18, 19, 20}));
  EXPECT_EQ(tx.recent(100), (std::vector<std::uint64_t>{16, 17, 18, 19, 20}));
  EXPECT_TRUE(tx.recent(0).empty());
}

TEST(BroadcastChannelTest, ReceiverCountFollowsSubscriptions) {
  Tx tx(4, 4);
  EXPECT_EQ(tx.receiver_count(), 0u);
  {
    Rx a = tx.subscribe();
    Rx b = std::move(a);
    EXPECT_EQ(tx.receiver_count(), 1u);
  }
  EXPECT_EQ(tx.receiver_count(), 0u);
}

// Several receivers on a multi-threaded runtime wait for values that other
// threads send; each sees its values in order, and what it did not receive
// it was told about as lag.
TEST(BroadcastChannelTest, AsyncReceiversWakeForValuesFromOtherThreads) {
  constexpr std::uint64_t kValues = 20000;
  constexpr int kReceivers = 4;
  constexpr int kSenders = 2;
  Runtime rt(2);  // first in, last out: the receivers' timers belong to it
  Tx tx(64, 64);
  std::vector<Rx> receivers;
  for (int i = 0; i < kReceivers; ++i) receivers.push_back(tx.subscribe());

  struct Seen {
    std::uint64_t received = 0;
    std::uint64_t lagged = 0;
    bool ordered = true;
    bool closed = false;
  };
  std::vector<Seen> seen(kReceivers);
  std::vector<std::future<void>> done;
  for (int i = 0; i < kReceivers; ++i) {
    done.push_back(asio::co_spawn(
        rt.executor(),
        [](Rx& rx, Seen& s) -> Task<void> {
          std::uint64_t last = 0;
          for (;;) {
            auto r = co_await rx.recv();
            if (!r) {
              if (r.error().kind == RecvError::Kind::Closed) break;
              s.lagged += r.error().skipped;
              continue;
            }
            if (*r <= last) s.ordered = false;
            last = *r;
            ++s.received;
          }
          s.closed = true;
        }(receivers[i], seen[i]),
        asio::use_future));
  }
  {
    // Senders share one position sequence; values are their positions.
    std::vector<std::thread> senders;
    std::vector<Tx> handles(kSenders, tx);
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([&handles, s] {
        for (std::uint64_t i = 0; i < kValues / kSenders; ++i) {
          handles[s].send_with([](std::uint64_t position) { return position; });
          if (i % 512 == 0) std::this_thread::yield();
        }
      });
    }
    for (auto& t : senders) t.join();
  }
  { Tx last = std::move(tx); }  // the last sender goes: receivers see Closed
  for (auto& f : done) ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  for (const Seen& s : seen) {
    EXPECT_TRUE(s.closed);
    EXPECT_TRUE(s.ordered);
    EXPECT_EQ(s.received + s.lagged, kValues);
  }
}

// One value at a time, each sent only once every receiver has taken the one
// before: every receiver parks and is woken for every value, with the
// sender, the wake-up jobs and the receivers' own parking racing on several
// threads. A wake-up lost anywhere leaves a receiver parked for good.
// `home(i)` is the executor receiver i runs on.
template <class Home>
void every_value_wakes_every_parked_receiver(Home home) {
  constexpr std::uint64_t kValues = 3000;
  constexpr int kReceivers = 8;
  Tx tx(16, 16);
  std::vector<Rx> receivers;
  for (int i = 0; i < kReceivers; ++i) receivers.push_back(tx.subscribe());
  std::vector<std::atomic<std::uint64_t>> taken(kReceivers);
  std::vector<std::future<void>> done;
  for (int i = 0; i < kReceivers; ++i) {
    done.push_back(asio::co_spawn(
        home(i),
        [](Rx& rx, std::atomic<std::uint64_t>& n) -> Task<void> {
          for (;;) {
            auto r = co_await rx.recv();
            if (!r) co_return;  // Closed (anything else leaves a count short)
            n.store(*r, std::memory_order_release);
          }
        }(receivers[i], taken[i]),
        asio::use_future));
  }
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::uint64_t v = 1;
  for (; v <= kValues && std::chrono::steady_clock::now() < deadline; ++v) {
    tx.send(v);
    for (auto& n : taken) {
      while (n.load(std::memory_order_acquire) != v && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
      }
    }
  }
  for (int i = 0; i < kReceivers; ++i) EXPECT_EQ(taken[i].load(), kValues) << "receiver " << i;
  { Tx last = std::move(tx); }
  for (auto& f : done) ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
}

TEST(BroadcastChannelTest, EveryValueWakesEveryParkedReceiver) {
  Runtime rt(4);
  every_value_wakes_every_parked_receiver([&rt](int) { return rt.executor(); });
}

// The same with the receivers spread over the loops of a runtime with a
// loop per worker, as the daemon's sessions are: a wake-up job runs on one
// loop and wakes the receivers parked on every other.
TEST(BroadcastChannelTest, EveryValueWakesEveryParkedReceiverAcrossLoops) {
  Runtime rt(4, Runtime::Loops::per_worker);
  every_value_wakes_every_parked_receiver(
      [&rt](int i) { return Executor(asio::make_strand(rt.loop_executor(static_cast<std::size_t>(i) % 4))); });
}

// The wake-up job goes to the executor of the receiver that parked first.
// When that receiver's io_context is torn down before running the job, the
// receivers of other contexts must still be woken.
TEST(BroadcastChannelTest, WakeUpLostWithItsContextStillWakesOtherContexts) {
  auto dying = std::make_unique<asio::io_context>();
  asio::io_context living;
  Tx tx(8, 8);
  auto first = std::make_unique<Rx>(tx.subscribe());
  Rx second = tx.subscribe();
  asio::co_spawn(dying->get_executor(), [](Rx& rx) -> Task<void> { co_await rx.recv(); }(*first), asio::detached);
  dying->poll();  // parked
  std::optional<std::uint64_t> got;
  asio::co_spawn(
      living.get_executor(),
      [](Rx& rx, std::optional<std::uint64_t>& out) -> Task<void> {
        auto r = co_await rx.recv();
        if (r) out = *r;
      }(second, got),
      asio::detached);
  living.poll();  // parked after the first
  tx.send(7);     // the wake-up job is queued on the dying context
  living.poll();
  EXPECT_FALSE(got.has_value());
  first.reset();  // receivers go before their context
  dying.reset();
  living.poll();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 7u);
}

// Receivers of the daemon wait on strands. The wake-up job must not wait in
// the queue of the strand that parked first: a busy strand would hold up
// every other receiver's wake-up.
TEST(BroadcastChannelTest, BusyStrandDoesNotHoldUpOtherReceiversWakeUp) {
  Runtime rt(2);
  Tx tx(8, 8);
  Rx first = tx.subscribe();
  Rx second = tx.subscribe();
  const Executor busy = asio::make_strand(rt.executor());
  const Executor other = asio::make_strand(rt.executor());
  // Each receive parks before the strand runs the next handler, so the
  // handshakes after them mean "parked", first before second.
  auto parked_on = [](const Executor& strand) {
    std::promise<void> p;
    auto f = p.get_future();
    asio::post(strand, [&p] { p.set_value(); });
    f.wait();
  };
  auto first_got = asio::co_spawn(
      busy, [](Rx& rx) -> Task<std::uint64_t> { co_return *co_await rx.recv(); }(first), asio::use_future);
  parked_on(busy);
  auto got = asio::co_spawn(
      other, [](Rx& rx) -> Task<std::uint64_t> { co_return *co_await rx.recv(); }(second), asio::use_future);
  parked_on(other);
  std::promise<void> blocking;
  std::promise<void> release;
  asio::post(busy, [&blocking, released = release.get_future()]() mutable {
    blocking.set_value();
    released.wait();
  });
  blocking.get_future().wait();
  tx.send(5);
  const bool woken = got.wait_for(10s) == std::future_status::ready;
  release.set_value();
  EXPECT_EQ(first_got.get(), 5u);
  ASSERT_TRUE(woken) << "the second receiver waited for the busy strand";
  EXPECT_EQ(got.get(), 5u);
}

TEST(BroadcastChannelTest, CancelledReceiveConsumesNothing) {
  using namespace asio::experimental::awaitable_operators;
  Tx tx(4, 4);
  Rx rx = tx.subscribe();
  auto outcome = test::run([&]() -> Task<std::string> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
    auto first = co_await (rx.recv() || timer.async_wait(asio::use_awaitable));
    co_return first.index() == 1 ? "timer" : "value";
  }());
  EXPECT_EQ(outcome, "timer");
  tx.send(42);
  auto value = test::run(rx.recv());
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, 42u);

  // A receiver parked by a cancelled wait is woken normally afterwards.
  std::thread later([&tx] {
    std::this_thread::sleep_for(20ms);
    tx.send(43);
  });
  auto next = test::run(rx.recv());
  later.join();
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(*next, 43u);
}

TEST(BroadcastChannelTest, RecvErrorTexts) {
  EXPECT_EQ((RecvError{RecvError::Kind::Lagged, 3}).display(), "receiver fell behind and skipped 3 values");
  EXPECT_EQ((RecvError{RecvError::Kind::Closed, 0}).display(), "channel closed");
  EXPECT_EQ((RecvError{RecvError::Kind::Cancelled, 0}).debug(), "Cancelled");
}

}  // namespace
}  // namespace dz
