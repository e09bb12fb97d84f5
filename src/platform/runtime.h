// The asynchronous runtime: worker threads running io_contexts ("loops").
// The blocking pool (platform/blocking_pool.h) is separate.
//
// Two arrangements:
//  - shared: one io_context run by every worker; a handler runs on
//    whichever worker is free. Tests and tools use it. With two workers
//    or more, a coroutine that races operations (`||`, `&&`, with_deadline)
//    must run on a strand: Asio's parallel group installs its cancellation
//    handler in the awaiting coroutine's slot after it has started the
//    operations, and when that coroutine is itself one of a race's
//    operations, an operation that ends at once on another worker can end
//    it, and free the slot, first (seen as a use after free under
//    AddressSanitizer). On a loop of one thread, or a strand, the ends
//    wait until the set-up is done.
//  - per_worker: one io_context per worker, each run by its own thread.
//    The daemon uses it: a connection is placed on one loop when it is
//    accepted (next_loop) and every step of its work runs on that loop's
//    thread, so a short exchange never waits for a sleeping thread to be
//    woken. Shared services are reached from every loop and protect
//    themselves (a strand on the loop that owns them, a mutex, atomics).
//    With two workers or more it also runs a link loop on a thread of its
//    own, which next_loop never hands out (link_loop).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "platform/task.h"

namespace boost::asio {
class io_context;
}

namespace dz {

class Runtime {
 public:
  enum class Loops { shared, per_worker };

  /// Starts `workers` threads (0: one per logical processor the process
  /// may run on).
  explicit Runtime(std::size_t workers = 0, Loops loops = Loops::shared);
  /// Stops every loop and joins the workers; tasks still running end.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  /// The first loop's executor: where block_on runs its task.
  Executor executor();
  boost::asio::io_context& context();

  /// How many io_contexts the workers run (1 when shared); the link loop
  /// is not one of them.
  std::size_t loop_count() const;
  /// The executor of loop `i` (below loop_count()).
  Executor loop_executor(std::size_t i);

  /// Runs `main` on the runtime and blocks the calling thread until it
  /// completes. An exception escaping `main` is rethrown here.
  void block_on(Task<void> main);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// The executor a new connection (or any long-lived unit of work that
/// starts on `ex`) should live on: with a per-worker runtime, its loops in
/// turn; otherwise `ex` itself. Safe from any thread.
Executor next_loop(const Executor& ex);
/// Every loop next_loop hands out in turn (`ex` itself without them).
std::vector<Executor> every_loop(const Executor& ex);
/// The link loop of a per-worker runtime of two workers or more: a loop
/// of its own thread that next_loop never hands out, for a connection that
/// carries many clients' frames and starts work for them on the other
/// loops (the relay link), so that its reads never wait in a queue behind
/// the work they started. `ex` itself without one.
Executor link_loop(const Executor& ex);

}  // namespace dz
