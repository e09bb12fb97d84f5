#include "events/broadcast_channel.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <thread>

#include "platform/use_tuple.h"

namespace dz {

namespace asio = boost::asio;

std::string RecvError::display() const {
  switch (kind) {
    case Kind::Lagged:
      return "receiver fell behind and skipped " + std::to_string(skipped) + " values";
    case Kind::Closed:
      return "channel closed";
    case Kind::Cancelled:
      return "receive cancelled";
  }
  return {};
}

std::string RecvError::debug() const {
  switch (kind) {
    case Kind::Lagged:
      return "Lagged(" + std::to_string(skipped) + ")";
    case Kind::Closed:
      return "Closed";
    case Kind::Cancelled:
      return "Cancelled";
  }
  return {};
}

namespace detail {

// The Waker runs on the receiver's io_context itself, not on the
// receiver's strand: a strand with work queued would hold up the wake-up of
// every other receiver. The timer's completion still goes through the
// receiver's own executor.
Executor waker_executor_for(const Executor& ex) {
  if (const auto* strand = ex.target<asio::strand<Executor>>()) return strand->get_inner_executor();
  if (const auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>()) {
    return strand->get_inner_executor();
  }
  return ex;
}

// A timer that never expires on its own: a wake-up cancels its pending
// wait. The timer is touched only under the core's park_mu (by the receiver
// to start a wait, by a wake-up to cancel it), so two threads never race on
// it, not even on the timer's own bookkeeping after a cancel has already
// resumed the receiver; Asio's own per-operation cancellation goes through
// the scheduler's lock.
class Parker {
 public:
  explicit Parker(const Executor& ex)
      : timer(ex, asio::steady_timer::time_point::max()),
        context(&asio::query(ex, asio::execution::context)),
        waker_executor(waker_executor_for(ex)) {}

  asio::steady_timer timer;
  asio::execution_context* context;  // the io_context the timer belongs to
  Executor waker_executor;           // where a Waker for this receiver runs
  // Present in core.parked. Changed under park_mu; read without it by the
  // receiver once its wait is over, to tell a wake-up from a cancellation.
  std::atomic<bool> listed{false};
  std::uint64_t ticket = 0;  // guarded by park_mu: which of the core's parks this is
};

void ParkerDeleter::operator()(Parker* p) const { delete p; }

namespace {

// Under park_mu, after every change to core.parked: senders read the
// count without the lock.
void recount_locked(BroadcastCore& core) {
  core.parked_count.store(core.parked.size(), std::memory_order_seq_cst);
}

// Under park_mu.
void list_locked(BroadcastCore& core, Parker* p) {
  p->listed.store(true, std::memory_order_relaxed);
  p->ticket = ++core.parks;
  core.parked.push_back(p);
  recount_locked(core);
}

// Under park_mu.
void unlist_locked(BroadcastCore& core, Parker* p) {
  if (!p->listed) return;
  std::erase(core.parked, p);
  recount_locked(core);
  p->listed.store(false, std::memory_order_relaxed);
}

// Under park_mu, for a parker just taken out of core.parked: ends its wait
// as a wake-up (not listed any more, so not a cancellation).
void wake_unlisted_locked(Parker* p) {
  p->listed.store(false, std::memory_order_relaxed);
  p->timer.cancel();
}

// Under park_mu: wakes the parked receivers that `which` selects.
template <class Which>
void wake_locked(BroadcastCore& core, Which which) {
  std::erase_if(core.parked, [&which](Parker* p) {
    if (!which(p)) return false;
    wake_unlisted_locked(p);
    return true;
  });
  recount_locked(core);
}

void post_wake_locked(BroadcastCore& core, std::unique_lock<std::mutex>& lock);

// Called right after releasing park_mu: posts the wake-up that a sender
// asked for while the lock was held, if any. The fence pairs with the
// sender's: either the sender's try_lock saw the lock free, or this load
// sees its request.
void serve_wake_requests(BroadcastCore& core, std::unique_lock<std::mutex>& lock) {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  while (core.wake_requested.load(std::memory_order_relaxed) && core.wake_requested.exchange(false)) {
    lock.lock();
    post_wake_locked(core, lock);  // unlocks
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }
}

void unlock_park(BroadcastCore& core, std::unique_lock<std::mutex>& lock) {
  lock.unlock();
  serve_wake_requests(core, lock);
}

// The job a sender posts to wake the parked receivers. It runs on a parked
// receiver's io_context and wakes the receivers parked when it starts,
// whatever their context. Dropped unrun, it is because its io_context is
// being torn down: the receivers of that context go with it, so it wakes
// the others (whose contexts live on) and lets the next send post a new
// job.
class Waker {
 public:
  Waker(std::shared_ptr<BroadcastCore> core, asio::execution_context* context)
      : core_(std::move(core)), context_(context) {}
  Waker(Waker&& other) noexcept : core_(std::move(other.core_)), context_(other.context_) {}
  Waker& operator=(Waker&&) = delete;
  ~Waker() {
    if (!core_) return;
    // A request made meanwhile stays for the next holder of the lock: the
    // only receivers left parked belong to the dying context.
    std::lock_guard lock(core_->park_mu);
    core_->wake_posted.store(false, std::memory_order_release);
    wake_locked(*core_, [this](Parker* p) { return p->context != context_; });
  }

  // Wakes the receivers parked when it starts, one per hold of park_mu:
  // each wake-up signals a sleeping thread, which takes microseconds, and a
  // receiver woken first must not wait for all the others' before it can
  // park again. Receivers that park meanwhile looked at the tail after
  // listing themselves; a value sent after that posts the next Waker.
  void operator()() {
    const std::shared_ptr<BroadcastCore> core = std::move(core_);
    std::unique_lock lock(core->park_mu);
    core->wake_posted.store(false, std::memory_order_release);
    const std::uint64_t last = core->parks;
    while (!core->parked.empty() && core->parked.front()->ticket <= last) {
      Parker* p = core->parked.front();
      core->parked.erase(core->parked.begin());
      recount_locked(*core);
      wake_unlisted_locked(p);
      unlock_park(*core, lock);
      lock.lock();
    }
    unlock_park(*core, lock);
  }

 private:
  std::shared_ptr<BroadcastCore> core_;
  asio::execution_context* context_;
};

// Under park_mu, which it releases: posts the Waker unless one is on its
// way or nobody is parked.
void post_wake_locked(BroadcastCore& core, std::unique_lock<std::mutex>& lock) {
  std::shared_ptr<BroadcastCore> self = core.self.lock();
  if (core.parked.empty() || core.wake_posted.load(std::memory_order_relaxed) || !self) {
    lock.unlock();
    return;
  }
  core.wake_posted.store(true, std::memory_order_relaxed);
  Executor ex = core.parked.front()->waker_executor;
  asio::execution_context* context = core.parked.front()->context;
  lock.unlock();
  asio::post(ex, Waker(std::move(self), context));
}

}  // namespace

void post_wake(BroadcastCore& core) {
  // Parking receivers hold park_mu for a timer operation each; a sender
  // that queued behind them would sleep on the mutex, once per send in a
  // burst. So it asks, and the holder acts on the request when it unlocks.
  core.wake_requested.store(true, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  std::unique_lock lock(core.park_mu, std::try_to_lock);
  if (!lock.owns_lock()) return;
  core.wake_requested.store(false, std::memory_order_relaxed);
  post_wake_locked(core, lock);  // unlocks
  serve_wake_requests(core, lock);
}

void wake_all(BroadcastCore& core) {
  std::unique_lock lock(core.park_mu);
  wake_locked(core, [](Parker*) { return true; });
  unlock_park(core, lock);
}

Task<bool> park(BroadcastCore& core, ParkerPtr& parker, const std::function<bool()>& ready) {
  if (!parker) parker.reset(new Parker(co_await asio::this_coro::executor));
  Parker* p = parker.get();
  auto wait = [&core, p, &ready](auto handler) {
    // Once the receiver is listed (or its timer cancelled), another thread
    // may resume it, and it may finish and free this lambda and even the
    // channel before this thread is done: from there on, only the stack and
    // a pinned channel are used.
    const std::shared_ptr<BroadcastCore> pinned = core.self.lock();
    BroadcastCore& c = core;
    std::unique_lock lock(c.park_mu);
    p->timer.async_wait(std::move(handler));
    list_locked(c, p);
    if (ready()) {
      // A value arrived before the receiver was listed, so no sender will
      // wake it: complete the wait at once (through the executor, never
      // inline).
      unlist_locked(c, p);
      p->timer.cancel();
    }
    unlock_park(c, lock);
  };
  auto token = use_tuple;
  co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(std::move(wait), token);
  // Woken, the parker is already unlisted (the wake-up's completion came
  // through the scheduler, which orders its store before this load); still
  // listed means the wait ended because the awaiting coroutine was
  // cancelled.
  if (!p->listed.load(std::memory_order_relaxed)) co_return true;
  std::unique_lock lock(core.park_mu);
  const bool cancelled = p->listed.load(std::memory_order_relaxed);
  unlist_locked(core, p);
  unlock_park(core, lock);
  co_return !cancelled;
}

bool spin_until_sent(const BroadcastCore& core, std::uint64_t next) {
  // 4 microseconds: several times what a sender in a burst takes per value,
  // still short of what a thread's sleep and wake-up cost the sender and
  // the receiver.
  constexpr auto kWatch = std::chrono::microseconds(4);
  const auto until = std::chrono::steady_clock::now() + kWatch;
  do {
    // Between looks the watcher gives up its processor, not just pauses on
    // it. The runtime has a worker per processor, so the thread a burst is
    // waiting for (the sender, or a receiver that fell behind and holds the
    // sender back) may well be queued behind a watcher; a watcher that kept
    // the processor would keep it waiting for exactly as long as the watch
    // lasts, and then park for nothing. When no other thread wants the
    // processor, the yield returns at once.
    std::this_thread::yield();
    if (core.tail.load(std::memory_order_acquire) != next) return true;
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

void leave(BroadcastCore& core, Parker* parker) {
  if (parker != nullptr) {
    std::unique_lock lock(core.park_mu);
    unlist_locked(core, parker);
    unlock_park(core, lock);
  }
  std::lock_guard lock(core.mu);
  --core.receivers;
}

}  // namespace detail

}  // namespace dz
