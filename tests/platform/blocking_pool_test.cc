#include "platform/blocking_pool.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <thread>
#include <future>
#include <stdexcept>

#include "platform/runtime.h"

namespace dz {
namespace {

using namespace std::chrono_literals;

TEST(BlockingPoolTest, SecondJobDoesNotQueueBehindTheFirst) {
  // The process-wide pool: a private one would leak its state on purpose.
  BlockingPool& pool = BlockingPool::instance();
  // Leave an idle thread behind (the first test of this binary to use the
  // pool, so it is the only one).
  std::promise<void> warm;
  pool.post([&] { warm.set_value(); });
  warm.get_future().wait();

  // A waits for B. If both posts woke the same idle thread, B would sit in
  // the queue behind A and A would time out.
  std::promise<void> b_ran;
  std::future<void> b_done = b_ran.get_future();
  std::promise<bool> a_result;
  pool.post([&] { a_result.set_value(b_done.wait_for(10s) == std::future_status::ready); });
  pool.post([&] { b_ran.set_value(); });
  EXPECT_TRUE(a_result.get_future().get());
}

Task<void> blocking_round_trip(int* value, std::string* failure) {
  auto v = co_await run_blocking([] { return 41 + 1; });
  *value = v.ok() ? *v : -1;
  auto thrown = co_await run_blocking([]() -> int { throw std::runtime_error("disk on fire"); });
  if (!thrown.ok()) *failure = thrown.error().display();
}

TEST(BlockingPoolTest, RunBlockingReturnsValuesAndCatchesThrows) {
  Runtime rt(1);
  int value = 0;
  std::string failure;
  rt.block_on(blocking_round_trip(&value, &failure));
  EXPECT_EQ(value, 42);
  EXPECT_EQ(failure, "blocking job failed: disk on fire");
}

}  // namespace
}  // namespace dz

namespace dz {
namespace {

// Owning captures are named first: g++ 12 copies a lambda written inside a
// co_await expression bitwise and then destroys both copies, releasing its
// captures twice (see blocking_pool.h).
Task<void> capture_round_trip(int* value) {
  auto shared = std::make_shared<int>(5);
  auto plus_one = [shared] { return *shared + 1; };
  auto v = co_await run_blocking(std::move(plus_one));
  *value = v.ok() ? *v : -1;
  auto size = [p = std::make_shared<std::string>("abc")] { return p->size(); };
  auto w = co_await run_blocking(std::move(size));
  *value += w.ok() ? static_cast<int>(*w) : -100;
  auto nothing = [s = std::string(100, 'x'), shared]() { (void)s.size(); };
  auto x = co_await run_blocking(std::move(nothing));
  if (!x.ok() || shared.use_count() != 1) *value = -1000;
}

TEST(BlockingPoolTest, CapturedValuesSurviveTheRoundTrip) {
  Runtime rt(1);
  int value = 0;
  rt.block_on(capture_round_trip(&value));
  EXPECT_EQ(value, 9);
}

// A daemon stopped while a store job runs: the runtime is dropped first and
// the job ends after. The job's completion must not reach the dropped
// scheduler, and the coroutine waiting for it, whose frame holds objects of
// the runtime (a timer here), must go before the runtime does.
Task<void> await_slow_job(std::promise<void>* started, bool* resumed) {
  boost::asio::steady_timer timer(co_await current_executor());
  auto job = [started] {
    started->set_value();
    std::this_thread::sleep_for(200ms);
  };
  (void)co_await run_blocking(std::move(job));
  *resumed = true;
}

TEST(BlockingPoolTest, ARuntimeDroppedWhileAJobRunsIsNotTouchedByIt) {
  std::promise<void> started;
  bool resumed = false;
  {
    Runtime rt(1);
    boost::asio::co_spawn(rt.executor(), await_slow_job(&started, &resumed), boost::asio::detached);
    started.get_future().wait();
  }
  EXPECT_FALSE(resumed);
  // Time for a job left running to end and complete (the address sanitizer
  // reports it if that reaches the dropped runtime).
  std::this_thread::sleep_for(300ms);
}

}  // namespace
}  // namespace dz
