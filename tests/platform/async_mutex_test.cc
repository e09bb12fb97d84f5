/*
 * Checks mutual exclusion, queueing order and guard hand-over for the coroutine locks, and reads
 * and writes through AsyncShared. The exclusion test needs real parallelism and uses a four-thread
 * runtime. The ordering tests use one single-threaded context, where a short sleep after a spawn
 * lets that coroutine reach its lock call before the next one starts.
 */
#include "platform/async_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <vector>

#include "platform/runtime.h"
#include "test_support/run_task.h"

namespace dz {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Many coroutines on several threads: never two inside, none lost.
TEST(AsyncMutex, ExcludesAcrossThreads) {
  Runtime rt(4);
  AsyncMutex mu;
  std::atomic<int> inside{0}, max_inside{0}, done{0};
  rt.block_on([&]() -> Task<void> {
    Executor ex = co_await current_executor();
    for (int i = 0; i < 64; ++i) {
      // The lambda itself is passed, not its task, so co_spawn keeps the closure alive while the
      // coroutine runs.
      asio::co_spawn(ex, [&]() -> Task<void> {
        for (int round = 0; round < 20; ++round) {
          AsyncMutexGuard g = co_await mu.lock();
          int now = ++inside;
          int seen = max_inside.load();
          // Raises the high-water mark. A failed exchange reloads `seen`, so the loop ends once
          // the mark is at least `now`. Two holders at once would make it 2.
          while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {}
          if (round % 5 == 0) co_await test::sleep_for(1ms);  // hold it across a suspension
          // Must come before the guard is destroyed at the end of the round, or the next holder
          // could count this one as still inside.
          --inside;
        }
        ++done;
      }, asio::detached);
    }
    // The coroutines use this test's locals by reference, so it waits for all 64 to finish.
    EXPECT_TRUE(co_await test::eventually([&] { return done.load() == 64; }));
  }());
  EXPECT_EQ(max_inside.load(), 1);
}

TEST(AsyncMutex, WaitersAreServedInArrivalOrderAndGuardsMove) {
  asio::io_context ioc;
  AsyncMutex mu;
  std::vector<int> order;
  test::run_task(ioc, [&]() -> Task<void> {
    AsyncMutexGuard first = co_await mu.lock();
    EXPECT_FALSE(mu.try_lock().owns_lock());
    for (int i = 0; i < 5; ++i) {
      asio::co_spawn(ioc, [&, i]() -> Task<void> {
        AsyncMutexGuard g = co_await mu.lock();
        order.push_back(i);
      }, asio::detached);
      co_await test::sleep_for(1ms);  // let each waiter queue in turn
    }
    // Hand the guard to another coroutine, which releases it.
    asio::co_spawn(ioc, [g = std::move(first)]() mutable -> Task<void> {
      g.release();
      co_return;
    }, asio::detached);
    EXPECT_TRUE(co_await test::eventually([&] { return order.size() == 5; }));
    // A waiter does not suspend between its push_back and the release of its guard, so five
    // entries mean the mutex is free again.
    EXPECT_TRUE(mu.try_lock().owns_lock());
  }());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(AsyncRwLock, ReadersShareAndAQueuedWriterGoesFirst) {
  asio::io_context ioc;
  AsyncRwLock lock;
  std::vector<std::string> log;
  test::run_task(ioc, [&]() -> Task<void> {
    AsyncRwGuard r1 = co_await lock.read();
    // Would never resume if readers excluded each other, since this same coroutine holds r1.
    AsyncRwGuard r2 = co_await lock.read();  // readers share
    asio::co_spawn(ioc, [&]() -> Task<void> {
      AsyncRwGuard w = co_await lock.write();
      log.push_back("writer");
    }, asio::detached);
    co_await test::sleep_for(1ms);
    // Asks while only readers hold the lock; it must still queue behind the waiting writer.
    asio::co_spawn(ioc, [&]() -> Task<void> {
      AsyncRwGuard r = co_await lock.read();
      log.push_back("late reader");
    }, asio::detached);
    co_await test::sleep_for(5ms);
    EXPECT_TRUE(log.empty());  // the writer waits for both readers, the late reader for the writer
    r1.release();
    r2.release();
    EXPECT_TRUE(co_await test::eventually([&] { return log.size() == 2; }));
  }());
  EXPECT_EQ(log, (std::vector<std::string>{"writer", "late reader"}));

  AsyncShared<int> shared(1);
  EXPECT_EQ(test::run_task(ioc, shared.get()), 1);
  test::run_task(ioc, shared.set(7));
  EXPECT_EQ(test::run_task(ioc, shared.get()), 7);
}

}  // namespace
}  // namespace dz
