#include "platform/deadline.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>

#include "platform/use_tuple.h"
#include "test_support/run_task.h"

namespace dz {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// What an operation under test did: whether it started, how its wait ended,
// and whether what it held was released.
struct Trace {
  bool started = false;
  bool wait_aborted = false;
  std::shared_ptr<int> held = std::make_shared<int>(0);
  bool released() const { return held.use_count() == 1; }
};

// Holds a share of trace.held (its last parameter, kept in its frame) for as
// long as it runs, waits on a timer until `until` (never, for
// time_point::max()), then returns 7.
Task<int> operation(Trace& trace, Clock::time_point until, std::shared_ptr<int> /*held*/) {
  trace.started = true;
  asio::steady_timer timer(co_await asio::this_coro::executor, until);
  auto [ec] = co_await timer.async_wait(use_tuple);
  trace.wait_aborted = ec == asio::error::operation_aborted;
  co_return 7;
}

Task<int> failing() {
  throw std::runtime_error("failed");
  co_return 0;
}

struct Case {
  const char* name;
  Clock::duration op_wait;   // from now; Clock::duration::max() for never
  Clock::duration deadline;  // from the call; negative: already past
  std::optional<int> result;
  bool started;
  bool wait_aborted;
};

TEST(WithDeadline, GivesTheResultOrCancelsAndReleasesTheOperation) {
  const Case cases[] = {
      // The operation ends long before its deadline: its value.
      {"operation wins", 1ms, 1h, 7, true, false},
      // The deadline passes while the operation waits: the operation is
      // cancelled, has ended and let go of what it held before the call
      // returns. Far enough from the call that a busy machine cannot let
      // it pass before the operation has started (at 5 ms from before the
      // task ran, a loaded run found it past and never started the
      // operation).
      {"deadline wins", Clock::duration::max(), 100ms, std::nullopt, true, true},
      // A deadline already past: the operation never starts, and is dropped.
      {"deadline already past", 1ms, -1s, std::nullopt, false, false},
  };
  asio::io_context ioc;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Trace trace;
    const Clock::time_point now = Clock::now();
    const Clock::time_point until = c.op_wait == Clock::duration::max() ? Clock::time_point::max() : now + c.op_wait;
    std::optional<int> got = test::run_task(ioc, [&]() -> Task<std::optional<int>> {
      Task<int> op = operation(trace, until, trace.held);
      std::optional<int> result = co_await with_deadline(std::move(op), Clock::now() + c.deadline);
      // Checked before anything else runs: the operation is over already.
      EXPECT_TRUE(trace.released());
      co_return result;
    }());
    EXPECT_EQ(got, c.result);
    EXPECT_EQ(trace.started, c.started);
    EXPECT_EQ(trace.wait_aborted, c.wait_aborted);
  }
}

// An exception ends the wait at once, deadline or not, and comes out of the
// call (with a deadline that never comes, waiting for it would hang).
TEST(WithDeadline, PassesAnExceptionOnAtOnce) {
  asio::io_context ioc;
  EXPECT_THROW(test::run_task(ioc, []() -> Task<std::optional<int>> {
                 Task<int> op = failing();
                 co_return co_await with_deadline(std::move(op), Clock::time_point::max());
               }()),
               std::runtime_error);
}

}  // namespace
}  // namespace dz
