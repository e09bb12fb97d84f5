// Runs a coroutine to completion on a test's own io_context, with a bound on
// how long it may take, so that a hang fails the test instead of the CI job.
//
// sleep_for and the two eventually are compiled once in run_task.cc
// (dz_test_tasks).
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>

#include "platform/task.h"

namespace dz::test {

/// One io_context for the whole test binary, never destroyed. Detached jobs
/// (task jobs, pumps) may still be waiting on the blocking pool when a test
/// ends; the pool posts their completion to this context, which must then
/// still exist. Such leftovers only touch objects they share ownership of.
inline boost::asio::io_context& shared_io_context() {
  static auto* ioc = new boost::asio::io_context;
  return *ioc;
}

/// Drives `ioc` until `task` completes or `limit` passes. Rethrows an
/// exception that escaped the task; aborts the binary with a message on time-out (the
/// suspended frame may still reference the caller's locals).
template <class T>
T run_task(boost::asio::io_context& ioc, Task<T> task,
           std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  using Slot = std::conditional_t<std::is_void_v<T>, bool, T>;
  std::optional<Slot> out;
  std::exception_ptr error;
  bool done = false;
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(ioc, std::move(task), [&](std::exception_ptr e) {
      error = e;
      out.emplace(true);
      done = true;
    });
  } else {
    boost::asio::co_spawn(ioc, std::move(task), [&](std::exception_ptr e, T v) {
      error = e;
      if (!e) out.emplace(std::move(v));
      done = true;
    });
  }
  auto work = boost::asio::make_work_guard(ioc);
  if (ioc.stopped()) ioc.restart();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    ioc.run_one_for(std::chrono::milliseconds(50));
  }
  if (!done) {
    std::fprintf(stderr, "%s: coroutine did not finish within %lld ms\n",
                 ::testing::UnitTest::GetInstance()->current_test_info()
                     ? ::testing::UnitTest::GetInstance()->current_test_info()->name()
                     : "(no test)",
                 static_cast<long long>(limit.count()));
    std::abort();
  }
  // Let work posted during completion (wake-ups, detached jobs) drain a bit.
  ioc.poll();
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*out);
}

/// Suspends the calling coroutine for `d` (for pacing in tests; never as a
/// correctness condition).
Task<void> sleep_for(std::chrono::milliseconds d);

/// Polls `pred` from a coroutine every `step` until it holds or `limit`
/// passes; returns whether it held.
Task<bool> eventually(std::function<bool()> pred, std::chrono::milliseconds limit = std::chrono::seconds(20),
                      std::chrono::milliseconds step = std::chrono::milliseconds(10));
/// The same from a test's own thread, sleeping between looks.
bool eventually_blocking(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(20),
                         std::chrono::milliseconds step = std::chrono::milliseconds(10));

}  // namespace dz::test
