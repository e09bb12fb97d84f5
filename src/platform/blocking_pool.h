// The blocking pool: threads for work that must not run on the async
// workers (SQLite, fsync, file commits, key derivation).
//
// Threads are started on demand up to kMaxThreads and end after sitting idle
// for a while, so an idle daemon keeps only a handful. `run_blocking` runs a
// job there and resumes the awaiting coroutine on its own executor.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "platform/result.h"
#include "platform/task.h"

namespace boost::asio {
class execution_context;
}

namespace dz {

/// Waits, at most `limit`, until no job started by run_blocking from
/// `context` still holds its caller's completion. Called by the runtime
/// after its workers have stopped and before its context is destroyed: a
/// job that finishes later would otherwise hand its caller's coroutine
/// (timers and all) to a context that no longer exists. Afterwards the
/// completions wait in the stopped context and are destroyed with it.
void wait_for_blocking_jobs(boost::asio::execution_context& context, std::chrono::milliseconds limit);

/// A blocking job that ended by throwing instead of returning.
struct BlockingJobError {
  std::string message;
  std::string display() const { return "blocking job failed: " + message; }
  std::string debug() const { return "BlockingJobFailed(\"" + message + "\")"; }
};

class BlockingPool {
 public:
  static constexpr std::size_t kMaxThreads = 512;

  /// The process-wide pool.
  static BlockingPool& instance();

  /// Queues `job`; it runs on a pool thread. Never blocks the caller.
  void post(std::function<void()> job);

  /// Threads currently alive (for tests and benchmarks).
  std::size_t thread_count() const;

  BlockingPool();
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  struct State;  // shared with the detached worker threads

 private:
  State* state_;
};

/// Runs `job` on the blocking pool and completes on the caller's executor.
/// An exception thrown by the job comes back as BlockingJobError.
///
/// With g++ 12, never write a lambda with owning captures (shared_ptr,
/// string, an init-capture) inside the co_await expression itself:
///   co_await run_blocking([p = std::move(p)] { ... });   // p released twice
/// The compiler copies such a closure temporary bitwise into the coroutine
/// frame and destroys both copies. Name the lambda first and move it in:
///   auto job = [p = std::move(p)] { ... };
///   co_await run_blocking(std::move(job));
/// Captures by reference or of `this` are unaffected.
Task<Result<void, BlockingJobError>> run_blocking_erased(std::function<void()> job);

template <class F, class R = std::invoke_result_t<F&>>
Task<Result<R, BlockingJobError>> run_blocking(F job) {
  if constexpr (std::is_void_v<R>) {
    std::function<void()> erased = std::move(job);
    co_return co_await run_blocking_erased(std::move(erased));
  } else {
    // Shared with the pool's closure so that it outlives this frame (see
    // run_blocking_erased). The closure is a named local for the g++ 12
    // fault described above.
    auto out = std::make_shared<std::optional<R>>();
    std::function<void()> erased = [out, job = std::move(job)]() mutable { out->emplace(job()); };
    auto done = co_await run_blocking_erased(std::move(erased));
    if (!done) co_return std::move(done).failure();
    R value = std::move(**out);
    co_return value;
  }
}

}  // namespace dz
