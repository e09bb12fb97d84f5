#include "platform/runtime.h"

#include <sched.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detail/scheduler.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/version.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/heap_release.h"
#include "platform/log.h"

namespace dz {

namespace asio = boost::asio;

namespace {

// An io_context whose services can be shut down ahead of its destruction:
// the runtime shuts every loop down before destroying any, as a handler
// dropped by one loop (a coroutine frame) may hold objects of another (a
// timer, a socket, a strand), which must still stand when it goes.
class Loop : public asio::io_context {
 public:
  explicit Loop(int concurrency_hint) : asio::io_context(concurrency_hint) {}
  using asio::execution_context::shutdown;
};

// The loops of a per-worker runtime, known to each of them, so that
// next_loop can place new work from any executor of the runtime.
class LoopRing : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit LoopRing(asio::execution_context& context) : service(context) {}
  LoopRing(asio::execution_context& context, std::shared_ptr<const std::vector<Executor>> loops,
           std::shared_ptr<std::atomic<std::size_t>> turn, std::optional<Executor> link)
      : service(context), loops_(std::move(loops)), turn_(std::move(turn)), link_(std::move(link)) {}

  Executor link(const Executor& fallback) const { return link_ ? *link_ : fallback; }

  std::vector<Executor> all(const Executor& fallback) const {
    if (!loops_ || loops_->empty()) return {fallback};
    return *loops_;
  }

  Executor next(const Executor& fallback) const {
    if (!loops_ || loops_->empty()) return fallback;
    // Round robin: connections arrive one at a time through the accept
    // loop, so turns spread them evenly; a count of connections per loop
    // would balance long-lived ones slightly better at the price of a
    // shared write at every end.
    const std::size_t i = turn_->fetch_add(1, std::memory_order_relaxed) % loops_->size();
    return (*loops_)[i];
  }

 private:
  void shutdown() override {}

  std::shared_ptr<const std::vector<Executor>> loops_;
  std::shared_ptr<std::atomic<std::size_t>> turn_;
  std::optional<Executor> link_;
};

asio::execution_context::id LoopRing::id;

// How often a loop hands its thread's cache of freed blocks back
// (release_thread_cache). Once a flood is over a loop allocates little (a
// phone's heartbeat, a probe), and the allocator trims a thread's cache
// only as that thread allocates, so the blocks the flood's end left there
// would keep the flood's slabs for as long as the loop stays quiet. Once a
// second leaves the slabs emptied a second to decay inside the 3 s in which
// a flood's memory should be gone. A release of a full cache (0.5 MB) took
// 5 µs on average and 22 µs at most, one of an empty cache 1 µs, and the
// loop's next allocations of each size refill from the arena once.
constexpr auto kLoopCacheRelease = std::chrono::seconds(1);

// Each loop's own releases, on its own thread. Its handler holds only the
// service, which the loop destroys after the timer's handler: services go
// newest first, and this one is registered after the timers' service its
// timer creates.
class LoopCacheRelease : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  LoopCacheRelease(asio::execution_context& context, asio::io_context& loop) : service(context), timer_(loop) {
    arm();
  }

 private:
  void arm() {
    timer_.expires_after(kLoopCacheRelease);
    timer_.async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;
      (void)release_thread_cache();
      arm();
    });
  }

  void shutdown() override {}

  asio::steady_timer timer_;
};

asio::execution_context::id LoopCacheRelease::id;

// Whether handlers wait in a stopped loop's queue. Nothing runs on a
// stopped loop, and once its services are shut down its reactor, timers and
// strands keep nothing: work that reaches the loop after that (a post, an
// operation started or a timer armed by a handler being destroyed) waits
// only in the scheduler's queue, until the next shutdown destroys it.
//
// Asio has no reader for that queue. Its member is named here through an
// explicit instantiation, where access checks do not apply (a later Asio
// that renames it fails to compile here rather than misbehave). Read only
// on stopped loops whose threads have ended, where no one else touches it.
//
// A later Asio that keeps the name but queues handlers elsewhere as well
// (the threads' private queues, a new queue for some kind of work) would
// compile and find this queue empty while handlers wait: the loops would
// be destroyed with frames still queued, the use after free the passes
// exist to prevent. So the Boost this was checked against is pinned here.
static_assert(BOOST_VERSION == 108100,
              "release_handlers reads asio::detail::scheduler::op_queue_ as Boost 1.81 has it. Before allowing "
              "another Boost: check in boost/asio/detail/scheduler.hpp and scheduler.ipp that every handler a "
              "stopped, shut-down scheduler holds is in op_queue_ (posted work, and the work a shutdown "
              "hands back), then run RuntimeTest.FramesAwaitingAnotherLoopAreReleasedBeforeAnyLoopGoes");

struct SchedulerQueue {
  using Member = asio::detail::op_queue<asio::detail::scheduler_operation> asio::detail::scheduler::*;
  friend Member queue_member(SchedulerQueue);
};

template <SchedulerQueue::Member member>
struct NameSchedulerQueue {
  friend SchedulerQueue::Member queue_member(SchedulerQueue) { return member; }
};

template struct NameSchedulerQueue<&asio::detail::scheduler::op_queue_>;

bool handlers_queued(Loop& loop) {
  auto& scheduler = asio::use_service<asio::detail::scheduler>(loop);
  return !(scheduler.*queue_member(SchedulerQueue{})).empty();
}

}  // namespace

struct Runtime::Impl {
  // The workers' loops, then the link loop when there is one.
  std::vector<std::unique_ptr<Loop>> loops;
  std::size_t worker_loops = 0;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> workers;

  void shut_down() {
    guards.clear();
    for (auto& loop : loops) loop->stop();
    for (auto& t : workers) {
      if (t.joinable()) t.join();
    }
    release_handlers();
    while (!loops.empty()) loops.pop_back();
  }

  // Destroys every handler still queued on any loop while every loop, and
  // each loop's services (its strands, timers and sockets), still stands.
  //
  // One pass over the loops is not enough: a handler dropped by one loop
  // may hand work to another loop already shut down. A coroutine frame
  // awaiting work spawned on another loop is one: when the spawned work is
  // dropped, Asio posts the awaiting frame's destruction to the frame's own
  // executor. Left in that loop's queue, it would be destroyed only with
  // the loop itself, after loops destroyed before it, and the frame may
  // hold a strand or a timer of one of those. So each loop is shut down
  // again for as long as handlers wait in its queue; the passes end, as a
  // shutdown only destroys and each destroyed handler posts at most the
  // destruction of what it held.
  //
  // The blocking pool's wait for jobs that complete to a loop is part of
  // the first shutdown of each loop.
  //
  // Each pass releases at least one more step of a chain of frames each
  // awaiting work on another loop. Serve's chains are a step or two deep
  // (the HTTP door's run and its drain each await work on the door's loop
  // strand), and a pass over loops with empty queues costs a look at each.
  // 64 passes allow chains far deeper than any there is, and end the stop
  // even if a handler's destruction were to post another for ever (a
  // defect, which the log line reports): a stop signal must end the
  // daemon, and what is left then goes with its loop.
  void release_handlers() {
    constexpr int kMaxPasses = 64;
    for (auto& loop : loops) loop->shutdown();
    for (int pass = 0; pass < kMaxPasses; ++pass) {
      bool queued = false;
      for (auto& loop : loops) {
        if (!handlers_queued(*loop)) continue;
        queued = true;
        loop->shutdown();
      }
      if (!queued) return;
    }
    std::size_t still_queued = 0;
    for (auto& loop : loops) still_queued += handlers_queued(*loop) ? 1 : 0;
    if (still_queued == 0) return;
    log::error(log::kDaemon, "runtime stopped releasing handlers with some still queued",
               {log::field("passes", kMaxPasses), log::field("loops_with_handlers", still_queued)});
  }
};

namespace {

// The processors this process may run on: a daemon started under taskset
// or in a container limited to two of eight processors gets two workers,
// not eight. More loops than processors add nothing but hand-offs: every
// cross-loop post (a relay peer's frames, the accept loop placing a
// connection) then wakes a thread that must first take a processor from
// another worker, and each wake-up is a context switch of its own.
unsigned usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// A handler that throws would end the worker thread and, with it, the
// process (an exception leaving a thread's function calls std::terminate).
// The failure is reported and the worker goes back to work.
void run_worker(asio::io_context& ioc) {
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      log::error(log::kDaemon, "runtime worker caught an exception from a task",
                 {log::field("error", std::string_view(e.what()))});
    } catch (...) {
      log::error(log::kDaemon, "runtime worker caught an exception from a task");
    }
  }
}

}  // namespace

Runtime::Runtime(std::size_t workers, Loops loops) : impl_(std::make_unique<Impl>()) {
  if (workers == 0) workers = usable_processors();
  const bool per_worker = loops == Loops::per_worker;
  const std::size_t loop_count = per_worker ? workers : 1;
  for (std::size_t i = 0; i < loop_count; ++i) {
    // A loop run by one thread says so: Asio then keeps the handlers that
    // loop posts to itself in the thread's private queue, without the lock.
    impl_->loops.push_back(std::make_unique<Loop>(per_worker ? 1 : BOOST_ASIO_CONCURRENCY_HINT_DEFAULT));
    impl_->guards.emplace_back(impl_->loops.back()->get_executor());
  }
  impl_->worker_loops = loop_count;
  // The link loop: a thread of its own for a link whose reads must not
  // wait behind the work they start (see link_loop). With one processor
  // there is nothing to keep apart: the link stays on the one loop.
  const bool link = per_worker && workers >= 2;
  if (link) {
    impl_->loops.push_back(std::make_unique<Loop>(1));
    impl_->guards.emplace_back(impl_->loops.back()->get_executor());
  }
  if (per_worker) {
    auto executors = std::make_shared<std::vector<Executor>>();
    for (std::size_t i = 0; i < loop_count; ++i) executors->push_back(impl_->loops[i]->get_executor());
    std::optional<Executor> link_executor;
    if (link) link_executor = impl_->loops.back()->get_executor();
    auto turn = std::make_shared<std::atomic<std::size_t>>(0);
    for (auto& loop : impl_->loops) {
      asio::make_service<LoopRing>(*loop, executors, turn, link_executor);
      asio::make_service<LoopCacheRelease>(*loop, *loop);
    }
  }
  impl_->workers.reserve(workers + (link ? 1 : 0));
  try {
    for (std::size_t i = 0; i < workers; ++i) {
      asio::io_context* ioc = impl_->loops[i % loop_count].get();
      impl_->workers.emplace_back([ioc] { run_worker(*ioc); });
    }
    if (link) {
      asio::io_context* ioc = impl_->loops.back().get();
      impl_->workers.emplace_back([ioc] { run_worker(*ioc); });
    }
  } catch (...) {
    // A thread that cannot be started must not leave the ones already
    // running joinable: destroying them would call std::terminate.
    impl_->shut_down();
    throw;
  }
}

Runtime::~Runtime() { impl_->shut_down(); }

Executor Runtime::executor() { return impl_->loops.front()->get_executor(); }
asio::io_context& Runtime::context() { return *impl_->loops.front(); }
std::size_t Runtime::loop_count() const { return impl_->worker_loops; }
Executor Runtime::loop_executor(std::size_t i) {
  if (i >= impl_->worker_loops) throw std::out_of_range("no such loop");
  return impl_->loops[i]->get_executor();
}

void Runtime::block_on(Task<void> main) {
  // The completion handler runs on a worker and may still be inside
  // set_value() when get() returns here; shared ownership keeps the promise
  // alive until it is done with it.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  asio::co_spawn(*impl_->loops.front(), std::move(main), [done](std::exception_ptr e) {
    if (e) {
      done->set_exception(e);
    } else {
      done->set_value();
    }
  });
  finished.get();
}

Executor next_loop(const Executor& ex) {
  asio::execution_context& context = asio::query(ex, asio::execution::context);
  if (!asio::has_service<LoopRing>(context)) return ex;
  return asio::use_service<LoopRing>(context).next(ex);
}

Executor link_loop(const Executor& ex) {
  asio::execution_context& context = asio::query(ex, asio::execution::context);
  if (!asio::has_service<LoopRing>(context)) return ex;
  return asio::use_service<LoopRing>(context).link(ex);
}

std::vector<Executor> every_loop(const Executor& ex) {
  asio::execution_context& context = asio::query(ex, asio::execution::context);
  if (!asio::has_service<LoopRing>(context)) return {ex};
  return asio::use_service<LoopRing>(context).all(ex);
}

}  // namespace dz
