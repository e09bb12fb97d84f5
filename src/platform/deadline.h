// Running one operation under a deadline.
//
// with_deadline(op, at) runs `op` until it ends or `at` passes, whichever
// comes first, and gives op's result, or nullopt when the deadline came
// first: the caller reports its own time-out. When the deadline wins, `op`
// is cancelled (its pending wait ends with operation_aborted; a coroutine
// ends at its next wait) and the call returns only once `op` has ended, so
// whatever it held (a lock, a pending-reply entry, its frame) is released
// by then. A deadline already past starts nothing: `op` is dropped unrun.
// An exception that ends `op` comes out of the call at once. The caller's
// own cancellation reaches `op` as well; the result is then op's own.
//
// For operations that end promptly when cancelled (socket and channel
// waits, timers, coroutines made of them). Work that cannot be cancelled, a
// job on the blocking pool, holds the call until it ends; a caller that
// must not wait for it runs it detached and waits for its result instead.
//
// Asio stays in deadline.cc: the race of the operation against the timer
// is compiled once there; this header holds only the typed wrapper.
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include "platform/task.h"

namespace dz {

using SteadyTime = std::chrono::steady_clock::time_point;

namespace deadline_detail {

/// Runs `body` against a timer for `at`: true when `body` ended first,
/// false when the deadline did (or had already passed, and `body` was
/// never started). Returns once `body` has ended either way.
Task<bool> race(Task<void> body, SteadyTime at);

/// `op` as an operation that always ends normally: its value or exception
/// is left in the caller's frame, which outlives the race.
template <class T>
Task<void> capture(Task<T> op, std::optional<T>& value, std::exception_ptr& failure) {
  try {
    value.emplace(co_await std::move(op));
  } catch (...) {
    failure = std::current_exception();
  }
}

}  // namespace deadline_detail

/// op's result, or nullopt when `at` came first (op then cancelled and
/// ended, or never started).
template <class T>
Task<std::optional<T>> with_deadline(Task<T> op, SteadyTime at) {
  std::optional<T> value;
  std::exception_ptr failure;
  Task<void> body = deadline_detail::capture(std::move(op), value, failure);
  const bool ended = co_await deadline_detail::race(std::move(body), at);
  // A cancelled operation's late value or operation_aborted is dropped.
  if (!ended) co_return std::nullopt;
  if (failure) std::rethrow_exception(failure);
  co_return std::move(value);
}

/// with_deadline with the deadline `limit` from now.
template <class T>
Task<std::optional<T>> with_timeout(Task<T> op, std::chrono::steady_clock::duration limit) {
  return with_deadline(std::move(op), std::chrono::steady_clock::now() + limit);
}

}  // namespace dz
