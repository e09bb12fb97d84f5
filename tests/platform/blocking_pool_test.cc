#include "platform/blocking_pool.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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
// The same holds for a job on a serial queue.
Task<void> await_slow_job(std::promise<void>* started, bool* resumed, bool serial) {
  boost::asio::steady_timer timer(co_await current_executor());
  auto job = [started] {
    started->set_value();
    std::this_thread::sleep_for(200ms);
    return 0;
  };
  if (serial) {
    SerialQueue queue;
    auto on_queue = [job = std::move(job)](FollowUp&) { return job(); };
    (void)co_await run_serial(queue, std::move(on_queue));
  } else {
    (void)co_await run_blocking(std::move(job));
  }
  *resumed = true;
}

TEST(BlockingPoolTest, ARuntimeDroppedWhileAJobRunsIsNotTouchedByIt) {
  std::promise<void> started[2];
  bool resumed[2] = {false, false};
  {
    Runtime rt(1);
    for (int serial = 0; serial < 2; ++serial) {
      boost::asio::co_spawn(rt.executor(), await_slow_job(&started[serial], &resumed[serial], serial == 1),
                            boost::asio::detached);
    }
    for (auto& s : started) s.get_future().wait();
  }
  EXPECT_FALSE(resumed[0]);
  EXPECT_FALSE(resumed[1]);
  // Time for the jobs left running to end and complete (the address
  // sanitizer reports it if that reaches the dropped runtime).
  std::this_thread::sleep_for(300ms);
}

// The same with a loop per worker: each loop's destruction waits for the
// jobs completing to it, whichever loop goes first, and what a dropped
// frame holds of its loop (the timer) goes while the loop stands.
TEST(BlockingPoolTest, EachLoopOfADroppedRuntimeWaitsForItsOwnJobs) {
  std::promise<void> started[2];
  bool resumed[2] = {false, false};
  {
    Runtime rt(3, Runtime::Loops::per_worker);
    for (int serial = 0; serial < 2; ++serial) {
      boost::asio::co_spawn(rt.loop_executor(static_cast<std::size_t>(serial) + 1),
                            await_slow_job(&started[serial], &resumed[serial], serial == 1), boost::asio::detached);
    }
    for (auto& s : started) s.get_future().wait();
  }
  EXPECT_FALSE(resumed[0]);
  EXPECT_FALSE(resumed[1]);
  std::this_thread::sleep_for(300ms);
}

// The count a hand-run context is settled by: a job counts from its start
// until its completion is in the context's queue, run_blocking's and
// run_serial's alike, and only for the context it completes to.
TEST(BlockingPoolTest, CountsJobsUntilTheirCompletionIsQueued) {
  boost::asio::io_context ioc;
  boost::asio::io_context other;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  SerialQueue queue;
  int ended = 0;
  auto wait_released = [released] { released.wait(); };
  auto wait_released_serial = [released](FollowUp&) {
    released.wait();
    return 0;
  };
  auto blocking = [&]() -> Task<void> {
    auto job = wait_released;
    (void)co_await run_blocking(std::move(job));
    ++ended;
  };
  auto serial = [&]() -> Task<void> {
    auto job = wait_released_serial;
    (void)co_await run_serial(queue, std::move(job));
    ++ended;
  };
  boost::asio::co_spawn(ioc, blocking(), boost::asio::detached);
  boost::asio::co_spawn(ioc, serial(), boost::asio::detached);
  EXPECT_EQ(blocking_jobs_in_flight(ioc.get_executor()), 0u);  // not started yet
  ioc.poll();
  EXPECT_EQ(blocking_jobs_in_flight(ioc.get_executor()), 2u);
  EXPECT_EQ(blocking_jobs_in_flight(other.get_executor()), 0u);
  release.set_value();
  while (blocking_jobs_in_flight(ioc.get_executor()) != 0) std::this_thread::yield();
  // Both completions are queued: running what is ready resumes both callers.
  EXPECT_EQ(ended, 0);
  ioc.poll();
  EXPECT_EQ(ended, 2);
}

}  // namespace
}  // namespace dz

namespace dz {
namespace {

Task<void> run_numbered(SerialQueue queue, std::function<int(FollowUp&)> job, std::string* outcome) {
  auto done = co_await run_serial(std::move(queue), std::move(job));
  *outcome = done ? std::to_string(*done) : done.error().display();
}

// Jobs queued from many coroutines run one at a time, in the order queued;
// one that throws fails alone.
TEST(SerialQueueTest, JobsRunOneAtATimeInTheOrderQueued) {
  constexpr int kJobs = 40;
  SerialQueue queue;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::vector<int> order;  // touched only by the jobs, one at a time
  std::vector<std::string> outcomes(kJobs);
  {
    Runtime rt(1);  // one worker: the coroutines start, and queue, in spawn order
    for (int i = 0; i < kJobs; ++i) {
      auto job = [&, i](FollowUp&) {
        if (running.fetch_add(1) != 0) overlapped = true;
        std::this_thread::sleep_for(100us);
        order.push_back(i);
        running.fetch_sub(1);
        if (i == 7) throw std::runtime_error("disk on fire");
        return i;
      };
      boost::asio::co_spawn(rt.executor(), run_numbered(queue, std::move(job), &outcomes[i]), boost::asio::detached);
    }
    rt.block_on([&]() -> Task<void> {
      // Queued after the forty: when it ran, they all had.
      auto last = [](FollowUp&) { return 0; };
      (void)co_await run_serial(queue, std::move(last));
    }());
  }
  EXPECT_FALSE(overlapped);
  std::vector<int> expected(kJobs);
  for (int i = 0; i < kJobs; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
  EXPECT_EQ(outcomes[6], "6");
  EXPECT_EQ(outcomes[7], "blocking job failed: disk on fire");
  EXPECT_EQ(outcomes[8], "8");
}

// A follow-up runs after its caller resumed and before the queue's next
// job; one that throws does not stop the queue.
TEST(SerialQueueTest, FollowUpRunsAfterTheCallerResumesAndBeforeTheNextJob) {
  SerialQueue queue;
  std::vector<std::string> log;  // each entry happens after the one before
  std::promise<void> caller_resumed;
  std::shared_future<void> resumed = caller_resumed.get_future().share();
  Runtime rt(1);
  rt.block_on([&]() -> Task<void> {
    auto first = [&log, resumed](FollowUp& follow_up) {
      log.push_back("job 1");
      follow_up = [&log, resumed] {
        const bool after = resumed.wait_for(10s) == std::future_status::ready;
        log.push_back(after ? "follow-up 1, after its caller resumed" : "follow-up 1 before its caller");
      };
      return 1;
    };
    auto one = co_await run_serial(queue, std::move(first));
    caller_resumed.set_value();
    auto second = [&log](FollowUp& follow_up) {
      log.push_back("job 2");
      follow_up = [] { throw std::runtime_error("lost"); };
      return 2;
    };
    auto two = co_await run_serial(queue, std::move(second));
    auto third = [&log](FollowUp&) {
      log.push_back("job 3");
      return 3;
    };
    auto three = co_await run_serial(queue, std::move(third));
    EXPECT_EQ(one.ok() && two.ok() && three.ok() ? *one + *two + *three : -1, 6);
  }());
  EXPECT_EQ(log, (std::vector<std::string>{"job 1", "follow-up 1, after its caller resumed", "job 2", "job 3"}));
}

}  // namespace
}  // namespace dz
