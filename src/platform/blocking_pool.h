// The blocking pool: threads for work that must not run on the async
// workers (SQLite, fsync, file commits, key derivation).
//
// Threads are started on demand up to kMaxThreads and end after sitting idle
// for a while, so an idle daemon keeps only a handful. `run_blocking` runs a
// job there and resumes the awaiting coroutine on its own executor.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "platform/result.h"
#include "platform/task.h"

namespace dz {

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

/// Jobs started by run_blocking or run_serial for `executor`'s execution
/// context whose completion has not been posted there yet. A job posts its
/// completion before it counts itself out, so when this reads 0 and then
/// the context has no handler ready, none of its coroutines waits on the
/// pool. The daemon decides nothing on it: a test world that runs its
/// context by hand reads it to know that everything under way has settled.
std::size_t blocking_jobs_in_flight(const Executor& executor);

/// What a job on a SerialQueue leaves to finish after its caller resumed.
using FollowUp = std::function<void()>;

/// Blocking jobs that run one at a time, in the order they were queued: a
/// component's one lock, without a thread parked on a mutex per waiting
/// job. While it has jobs the queue holds one pool thread and runs them
/// back to back there; a job queued while another runs costs no wake-up.
/// A shared handle: copies refer to one queue.
class SerialQueue {
 public:
  SerialQueue();

  struct State;

 private:
  friend Task<Result<void, BlockingJobError>> run_serial_erased(SerialQueue queue,
                                                                std::function<void(FollowUp&)> job);
  std::shared_ptr<State> state_;
};

/// Runs `job(follow_up)` on `queue` once every job queued there before it
/// has ended, and resumes the caller with its outcome (as run_blocking). A
/// job may set `follow_up`: work whose result the caller does not wait for
/// but that must be done before the queue's next job, such as folding bytes
/// already written into a running digest. It runs on the same thread right
/// after the caller was sent on its way, so the caller's next request,
/// queued meanwhile, follows it without a wake-up. A follow-up that throws
/// is logged. The job's captures are released before the caller resumes,
/// the follow-up's after it ran.
Task<Result<void, BlockingJobError>> run_serial_erased(SerialQueue queue, std::function<void(FollowUp&)> job);

template <class F, class R = std::invoke_result_t<F&, FollowUp&>>
Task<Result<R, BlockingJobError>> run_serial(SerialQueue queue, F job) {
  // As in run_blocking: the outcome is shared with the queue's closure.
  auto out = std::make_shared<std::optional<R>>();
  std::function<void(FollowUp&)> erased = [out, job = std::move(job)](FollowUp& follow_up) mutable {
    out->emplace(job(follow_up));
  };
  auto done = co_await run_serial_erased(std::move(queue), std::move(erased));
  if (!done) co_return std::move(done).failure();
  R value = std::move(**out);
  co_return value;
}

}  // namespace dz
