// The queues between the relay link and its peers, on a multi-threaded
// runtime with producers and the consumer on strands of their own: room
// waited for and granted in order, a close that wakes waiting producers
// and lets the consumer drain, and a cancelled wait that ends at once.
#include "remote_relay/relay_queue.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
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

}  // namespace
}  // namespace dz::remote_relay
