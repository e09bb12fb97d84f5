#include "platform/blocking_pool.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/heap_release.h"
#include "platform/log.h"

namespace dz {

namespace asio = boost::asio;

struct BlockingPool::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  std::size_t threads = 0;
  // Waiting threads that no post() has claimed yet. post() claims one by
  // decrementing it and adding a wake-up, so two posts in a row never count
  // the same idle thread twice (which left the second job queued behind the
  // first instead of starting a thread for it).
  std::size_t idle = 0;
  std::size_t wakeups = 0;
  bool stopping = false;
};

namespace {
// An idle thread waits this long for work before it ends.
constexpr auto kKeepAlive = std::chrono::seconds(10);
// A thread idle this long hands its cache of freed blocks back
// (release_thread_cache): half a second leaves the slabs emptied time to
// decay (a second) inside the 3 s in which a flood's memory should be gone,
// and a thread that gets a job at least every half second never does it.
constexpr auto kCacheRelease = std::chrono::milliseconds(500);

void worker_loop(BlockingPool::State* s);
}  // namespace

BlockingPool::BlockingPool() : state_(new State) {}

BlockingPool::~BlockingPool() {
  // The process-wide pool lives until exit; its detached threads may still
  // hold the state, so it is deliberately not freed here.
  std::lock_guard lock(state_->mu);
  state_->stopping = true;
  state_->cv.notify_all();
}

BlockingPool& BlockingPool::instance() {
  static BlockingPool* pool = new BlockingPool;  // never destroyed: detached threads use it
  return *pool;
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(state_->mu);
  return state_->threads;
}

void BlockingPool::post(std::function<void()> job) {
  std::unique_lock lock(state_->mu);
  state_->queue.push_back(std::move(job));
  if (state_->idle > 0) {
    --state_->idle;
    ++state_->wakeups;
    state_->cv.notify_one();
    return;
  }
  if (state_->threads < kMaxThreads) {
    ++state_->threads;
    State* s = state_;
    std::thread(worker_loop, s).detach();
  }
  // At the cap the job waits in the queue for the next free thread.
}

namespace {
void worker_loop(BlockingPool::State* s) {
  std::unique_lock lock(s->mu);
  for (;;) {
    if (s->queue.empty()) {
      ++s->idle;
      auto wanted = [s] { return s->wakeups > 0 || s->stopping; };
      bool woke = s->cv.wait_for(lock, kCacheRelease, wanted);
      if (!woke) {
        // Still counted idle: a post meanwhile claims this thread and its
        // wake-up is seen by the wait below.
        lock.unlock();
        (void)release_thread_cache();
        lock.lock();
        woke = s->cv.wait_for(lock, kKeepAlive - kCacheRelease, wanted);
      }
      if (woke && s->wakeups > 0) {
        --s->wakeups;  // the poster already took this thread off `idle`
      } else {
        --s->idle;
        --s->threads;
        return;
      }
      // Another thread may have taken the job meanwhile.
      if (s->queue.empty()) continue;
    }
    std::function<void()> job = std::move(s->queue.front());
    s->queue.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
}
}  // namespace

Task<Executor> current_executor() { co_return co_await asio::this_coro::executor; }

namespace {

// The jobs whose completion is on its way to one execution context (one
// of the runtime's loops; each has its own). A daemon that stops while a
// store job runs drops its runtime before the job ends; the job must then
// neither post to the dropped scheduler nor leave the waiting coroutine's
// frame, which holds objects of that context (timers, sockets, strands), to
// be destroyed after it. So the context's destruction waits here: services are shut down
// newest first, this one before the scheduler, which still takes the
// completion and then destroys it, and the frame with it, while the context
// stands. Jobs are short (a store operation waits at most SQLite's 5 s busy
// time-out), but a stop must stay bounded: past kShutdownWait the context
// goes, and a job that ends later keeps its completion and executor for
// the rest of the process instead of touching what is gone.
struct CompletionGate {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t pending = 0;
  bool closed = false;
};

// Just above SQLite's busy time-out, so a store job waiting on a lock still
// completes in time.
constexpr auto kShutdownWait = std::chrono::seconds(6);

// Completions whose context went before their job ended; never freed.
void abandon(std::shared_ptr<void> held) {
  static std::mutex mu;
  static auto* kept = new std::vector<std::shared_ptr<void>>;
  std::lock_guard lock(mu);
  kept->push_back(std::move(held));
}

class PendingCompletions : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit PendingCompletions(asio::execution_context& context)
      : service(context), gate_(std::make_shared<CompletionGate>()) {}

  /// Counts a job in; the job counts itself out on the gate when done.
  std::shared_ptr<CompletionGate> begin() {
    std::lock_guard lock(gate_->mu);
    ++gate_->pending;
    return gate_;
  }

  std::size_t pending() const {
    std::lock_guard lock(gate_->mu);
    return gate_->pending;
  }

 private:
  void shutdown() override {
    std::unique_lock lock(gate_->mu);
    // A context's services may be shut down twice (the runtime shuts its
    // loops down before destroying them): the wait is done once.
    if (gate_->closed) return;
    gate_->cv.wait_for(lock, kShutdownWait, [this] { return gate_->pending == 0; });
    gate_->closed = true;
  }

  std::shared_ptr<CompletionGate> gate_;
};

asio::execution_context::id PendingCompletions::id;

// Runs a job, turning an exception into its message.
template <class F>
std::optional<std::string> run_guarded(F& job) {
  try {
    job();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
  return std::nullopt;
}

// The one-shot function a pool thread calls with a job's outcome to resume
// the coroutine waiting for it (completion handler `handler`) on its own
// executor. Counted in with the executor's context when made, so that the
// context's destruction waits for it (PendingCompletions).
template <class Handler>
std::function<void(std::optional<std::string>)> resumer_for(Handler handler) {
  using Executor = decltype(asio::get_associated_executor(handler));
  std::optional<Executor> ex(asio::get_associated_executor(handler));
  std::shared_ptr<CompletionGate> gate =
      asio::use_service<PendingCompletions>(asio::query(*ex, asio::execution::context)).begin();
  // Completion handlers are move-only; std::function must be copyable, so
  // the handler rides in a shared_ptr.
  auto h = std::make_shared<Handler>(std::move(handler));
  return [ex = std::move(ex), h = std::move(h), gate = std::move(gate)](std::optional<std::string> failure) mutable {
    // Under the gate's lock the context cannot go between the check and
    // the post; nothing of it is held once the count is down.
    std::lock_guard lock(gate->mu);
    if (gate->closed) {
      abandon(std::move(h));
      abandon(std::make_shared<Executor>(std::move(*ex)));
    } else {
      asio::post(*ex, [h, failure = std::move(failure)]() mutable { (*h)(std::move(failure)); });
      h.reset();
      ex.reset();
    }
    if (--gate->pending == 0) gate->cv.notify_all();
  };
}

}  // namespace

std::size_t blocking_jobs_in_flight(const Executor& executor) {
  return asio::use_service<PendingCompletions>(asio::query(executor, asio::execution::context)).pending();
}

Task<Result<void, BlockingJobError>> run_blocking_erased(std::function<void()> job) {
  // The job and its outcome travel with the pool's closure, not in this
  // coroutine's frame: if the runtime is torn down while the job runs, the
  // frame is destroyed and the pool thread must not be left holding
  // references into it.
  std::optional<std::string> failure = co_await asio::async_initiate<
      decltype(asio::use_awaitable), void(std::optional<std::string>)>(
      [](auto handler, std::function<void()> job) {
        BlockingPool::instance().post(
            [job = std::move(job), resume = resumer_for(std::move(handler))]() mutable {
              std::optional<std::string> failure = run_guarded(job);
              job = nullptr;  // release what the job captured before resuming the caller
              resume(std::move(failure));
            });
      },
      asio::use_awaitable, std::move(job));
  if (failure) co_return fail(BlockingJobError{*failure});
  co_return Result<void, BlockingJobError>{};
}

struct SerialQueue::State {
  std::mutex mu;
  std::deque<std::function<void()>> jobs;
  // A pool thread is running the jobs (or about to): new jobs only queue.
  bool draining = false;
};

SerialQueue::SerialQueue() : state_(std::make_shared<State>()) {}

namespace {

// Runs the queue's jobs on this pool thread until none is left. The state
// travels with the thread, so a queue whose last handle is gone still ends
// the jobs it had.
void drain(const std::shared_ptr<SerialQueue::State>& q) {
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(q->mu);
      if (q->jobs.empty()) {
        q->draining = false;
        return;
      }
      job = std::move(q->jobs.front());
      q->jobs.pop_front();
    }
    job();
  }
}

void enqueue(const std::shared_ptr<SerialQueue::State>& q, std::function<void()> job) {
  {
    std::lock_guard lock(q->mu);
    q->jobs.push_back(std::move(job));
    if (q->draining) return;
    q->draining = true;
  }
  BlockingPool::instance().post([q] { drain(q); });
}

}  // namespace

Task<Result<void, BlockingJobError>> run_serial_erased(SerialQueue queue, std::function<void(FollowUp&)> job) {
  std::optional<std::string> failure = co_await asio::async_initiate<
      decltype(asio::use_awaitable), void(std::optional<std::string>)>(
      [](auto handler, std::shared_ptr<SerialQueue::State> q, std::function<void(FollowUp&)> job) {
        enqueue(q, [job = std::move(job), resume = resumer_for(std::move(handler))]() mutable {
          FollowUp follow_up;
          auto with_follow_up = [&] { job(follow_up); };
          std::optional<std::string> failure = run_guarded(with_follow_up);
          job = nullptr;
          resume(std::move(failure));
          if (!follow_up) return;
          // Nobody waits for the follow-up any more: a failure can only be
          // logged, and the state it leaves is for the next job to judge.
          if (std::optional<std::string> lost = run_guarded(follow_up)) {
            log::warn(log::kDaemon, "a queued blocking job's follow-up failed", {log::field("error", *lost)});
          }
        });
      },
      asio::use_awaitable, queue.state_, std::move(job));
  if (failure) co_return fail(BlockingJobError{*failure});
  co_return Result<void, BlockingJobError>{};
}

}  // namespace dz
