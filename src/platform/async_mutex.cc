#include "platform/async_mutex.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace dz {

namespace asio = boost::asio;

namespace async_lock_detail {

// A parked coroutine: its completion handler, type-erased, and the executor
// it resumes on. (Asio 1.26's any_completion_handler cannot be posted
// without blocking and claims the handler's cancellation slot.)
class Waker {
 public:
  Waker() = default;
  template <class Handler>
  explicit Waker(Handler h)
      : ex_(asio::get_associated_executor(h)), impl_(std::make_unique<Impl<Handler>>(std::move(h))) {}

  // Resumes the coroutine on its own executor, never inline.
  void resume() && {
    asio::post(ex_, [impl = std::move(impl_)] { impl->complete(); });
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void complete() = 0;
  };
  template <class Handler>
  struct Impl final : Base {
    explicit Impl(Handler h) : handler(std::move(h)) {}
    void complete() override { std::move(handler)(); }
    Handler handler;
  };

  Executor ex_;
  std::unique_ptr<Base> impl_;
};

void wake(Waker w) { std::move(w).resume(); }

struct MutexState {
  std::mutex mu;
  bool locked = false;
  std::deque<Waker> waiters;

  void unlock() {
    Waker next;
    {
      std::lock_guard lk(mu);
      if (waiters.empty()) {
        locked = false;
        return;
      }
      // The lock stays taken: it passes to the head of the queue.
      next = std::move(waiters.front());
      waiters.pop_front();
    }
    wake(std::move(next));
  }
};

struct RwWaiter {
  bool exclusive = false;
  Waker waker;
};

struct RwState {
  std::mutex mu;
  std::size_t readers = 0;
  bool writer = false;
  std::deque<RwWaiter> waiters;

  // Hands the lock to as many queued waiters as may now hold it; called
  // with `mu` held, returns the wakers to run after it is released.
  std::vector<Waker> grant_locked() {
    std::vector<Waker> out;
    while (!waiters.empty() && !writer) {
      RwWaiter& w = waiters.front();
      if (w.exclusive) {
        if (readers > 0) break;
        writer = true;
      } else {
        ++readers;
      }
      out.push_back(std::move(w.waker));
      waiters.pop_front();
    }
    return out;
  }

  void release(bool exclusive) {
    std::vector<Waker> ready;
    {
      std::lock_guard lk(mu);
      if (exclusive) {
        writer = false;
      } else {
        --readers;
      }
      ready = grant_locked();
    }
    for (Waker& w : ready) wake(std::move(w));
  }
};

}  // namespace async_lock_detail

using async_lock_detail::MutexState;
using async_lock_detail::RwState;
using async_lock_detail::RwWaiter;
using async_lock_detail::Waker;

// ---- AsyncMutex ------------------------------------------------------------

AsyncMutexGuard& AsyncMutexGuard::operator=(AsyncMutexGuard&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

AsyncMutexGuard::~AsyncMutexGuard() { release(); }

void AsyncMutexGuard::release() {
  if (state_) {
    std::shared_ptr<MutexState> s = std::move(state_);
    s->unlock();
  }
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<MutexState>()) {}
AsyncMutex::~AsyncMutex() = default;

AsyncMutexGuard AsyncMutex::try_lock() {
  std::lock_guard lk(state_->mu);
  if (state_->locked) return AsyncMutexGuard();
  state_->locked = true;
  return AsyncMutexGuard(state_);
}

namespace {

// Parks until the lock is handed over. Built outside the coroutine that
// awaits it: GCC 12 destroys a lambda temporary inside a co_await
// expression twice, which here released the state's last reference early.
Task<void> park_for_mutex(std::shared_ptr<MutexState> s) {
  return asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [s = std::move(s)](auto handler) {
        Waker w(std::move(handler));
        {
          std::lock_guard lk(s->mu);
          if (s->locked) {
            s->waiters.push_back(std::move(w));
            return;
          }
          // Released between the caller's check and this parking: take it.
          s->locked = true;
        }
        async_lock_detail::wake(std::move(w));
      },
      asio::use_awaitable);
}

Task<void> park_for_rw(std::shared_ptr<RwState> s, bool exclusive) {
  return asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [s = std::move(s), exclusive](auto handler) {
        std::vector<Waker> ready;
        {
          std::lock_guard lk(s->mu);
          s->waiters.push_back(RwWaiter{exclusive, Waker(std::move(handler))});
          // The holders may all have left before we queued.
          ready = s->grant_locked();
        }
        for (Waker& w : ready) async_lock_detail::wake(std::move(w));
      },
      asio::use_awaitable);
}

}  // namespace

Task<AsyncMutexGuard> AsyncMutex::lock() {
  {
    std::lock_guard lk(state_->mu);
    if (!state_->locked) {
      state_->locked = true;
      co_return AsyncMutexGuard(state_);
    }
  }
  co_await park_for_mutex(state_);
  co_return AsyncMutexGuard(state_);
}

// ---- AsyncRwLock -----------------------------------------------------------

AsyncRwGuard& AsyncRwGuard::operator=(AsyncRwGuard&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    exclusive_ = other.exclusive_;
  }
  return *this;
}

AsyncRwGuard::~AsyncRwGuard() { release(); }

void AsyncRwGuard::release() {
  if (state_) {
    std::shared_ptr<RwState> s = std::move(state_);
    s->release(exclusive_);
  }
}

AsyncRwLock::AsyncRwLock() : state_(std::make_shared<RwState>()) {}
AsyncRwLock::~AsyncRwLock() = default;

namespace {

// Free for a newcomer only when nobody queues ahead (first come first served).
bool try_acquire_rw(RwState& s, bool exclusive) {
  std::lock_guard lk(s.mu);
  if (!s.waiters.empty() || s.writer || (exclusive && s.readers > 0)) return false;
  if (exclusive) {
    s.writer = true;
  } else {
    ++s.readers;
  }
  return true;
}

}  // namespace

Task<AsyncRwGuard> AsyncRwLock::read() {
  if (!try_acquire_rw(*state_, false)) co_await park_for_rw(state_, false);
  co_return AsyncRwGuard(state_, false);
}

Task<AsyncRwGuard> AsyncRwLock::write() {
  if (!try_acquire_rw(*state_, true)) co_await park_for_rw(state_, true);
  co_return AsyncRwGuard(state_, true);
}

}  // namespace dz
