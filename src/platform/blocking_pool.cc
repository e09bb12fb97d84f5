#include "platform/blocking_pool.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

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
      bool woke = s->cv.wait_for(lock, kKeepAlive, [s] { return s->wakeups > 0 || s->stopping; });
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

// The jobs of one context whose closures still hold a caller's completion.
// Shared with those closures, so that counting down never touches a
// context that is being destroyed.
struct JobsInFlight {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t count = 0;
};

class JobsInFlightService : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit JobsInFlightService(asio::execution_context& context) : asio::execution_context::service(context) {}
  void shutdown() override {}
  const std::shared_ptr<JobsInFlight> jobs = std::make_shared<JobsInFlight>();
};
asio::execution_context::id JobsInFlightService::id;

}  // namespace

void wait_for_blocking_jobs(asio::execution_context& context, std::chrono::milliseconds limit) {
  std::shared_ptr<JobsInFlight> jobs = asio::use_service<JobsInFlightService>(context).jobs;
  std::unique_lock lock(jobs->mu);
  jobs->cv.wait_for(lock, limit, [&] { return jobs->count == 0; });
}

Task<Result<void, BlockingJobError>> run_blocking_erased(std::function<void()> job) {
  // The job and its outcome travel with the pool's closure, not in this
  // coroutine's frame: if the runtime is torn down while the job runs, the
  // frame is destroyed and the pool thread must not be left holding
  // references into it.
  std::optional<std::string> failure = co_await asio::async_initiate<
      decltype(asio::use_awaitable), void(std::optional<std::string>)>(
      [](auto handler, std::function<void()> job) {
        auto ex = asio::get_associated_executor(handler);
        // Completion handlers are move-only; the pool's queue holds copyable
        // std::function objects, so the handler rides in a shared_ptr.
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        std::shared_ptr<JobsInFlight> jobs =
            asio::use_service<JobsInFlightService>(asio::query(ex, asio::execution::context)).jobs;
        {
          std::lock_guard lock(jobs->mu);
          ++jobs->count;
        }
        BlockingPool::instance().post([job = std::move(job), ex, h, jobs]() mutable {
          std::optional<std::string> failure;
          try {
            job();
          } catch (const std::exception& e) {
            failure = e.what();
          } catch (...) {
            failure = "unknown exception";
          }
          job = nullptr;  // release what the job captured before resuming the caller
          asio::post(ex, [h, failure = std::move(failure)]() mutable { (*h)(std::move(failure)); });
          // The completion is the context's now (queued, or run already):
          // let go of it, then count down.
          h.reset();
          ex = decltype(ex)();
          std::lock_guard lock(jobs->mu);
          --jobs->count;
          jobs->cv.notify_all();
        });
      },
      asio::use_awaitable, std::move(job));
  if (failure) co_return fail(BlockingJobError{*failure});
  co_return Result<void, BlockingJobError>{};
}

}  // namespace dz
