/*
 * Waiting helpers for tests: a coroutine sleep, and two polling loops, one suspending its
 * coroutine between checks and one blocking its thread.
 */
#include "test_support/run_task.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <thread>

namespace dz::test {

Task<void> sleep_for(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

Task<bool> eventually(std::function<bool()> pred, std::chrono::milliseconds limit, std::chrono::milliseconds step) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Checked before the deadline, so even a zero limit gives the predicate one try.
    if (pred()) co_return true;
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    co_await sleep_for(step);
  }
}

bool eventually_blocking(const std::function<bool()>& pred, std::chrono::milliseconds limit,
                         std::chrono::milliseconds step) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Holds the calling thread, so the awaited change must come from another one.
    std::this_thread::sleep_for(step);
  }
}

}  // namespace dz::test
