// RelayBell: wakes one waiting coroutine from any thread.
//
// A ring made while nobody waits is kept for the next wait, so a waiter
// that checked its condition and then waits never misses the ring made in
// between. wait() is true when rung, false when the waiting coroutine was
// cancelled.
//
// The waiter sleeps on a timer of its own executor; a ring posts the
// timer's cancellation to that executor, so the timer is only ever touched
// there. A timer wait belongs to the io_context, which frees it (and the
// coroutine) when the runtime goes, even if no ring ever comes.
//
// Asio's experimental channels would do, but on Boost 1.81 a cancelled
// receive leaves a channel unable to take another value, which would lose
// the next ring and hang a peer session.
//
// Internal to remote_relay. Thread rule: one waiter at a time, always from
// the same executor; ring() from anywhere.
#pragma once

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/task.h"
#include "platform/use_tuple.h"

namespace dz::remote_relay {

class RelayBell {
 public:
  RelayBell() : state_(std::make_shared<State>()) {}
  RelayBell(const RelayBell&) = delete;
  RelayBell& operator=(const RelayBell&) = delete;

  Task<bool> wait() {
    namespace asio = boost::asio;
    std::shared_ptr<State> s = state_;
    for (;;) {
      {
        std::lock_guard lock(s->mutex);
        if (s->rung) {
          s->rung = false;
          co_return true;
        }
        if (!s->timer) {
          s->executor = co_await asio::this_coro::executor;
          s->timer.emplace(s->executor);
        }
        s->waiting = true;
      }
      s->timer->expires_at(asio::steady_timer::time_point::max());
      (void)co_await s->timer->async_wait(use_tuple);
      {
        std::lock_guard lock(s->mutex);
        s->waiting = false;
        if (s->rung) {
          s->rung = false;
          co_return true;
        }
      }
      // Not rung: cancelled, or woken by a ring already taken.
      asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
      if (cancel.cancelled() != asio::cancellation_type::none) co_return false;
    }
  }

  void ring() {
    std::lock_guard lock(state_->mutex);
    state_->rung = true;
    if (!state_->waiting) return;
    boost::asio::post(state_->executor, [s = state_] {
      if (s->timer) s->timer->cancel();
    });
  }

 private:
  struct State {
    std::mutex mutex;
    bool rung = false;
    bool waiting = false;
    Executor executor;
    std::optional<boost::asio::steady_timer> timer;
  };
  std::shared_ptr<State> state_;
};

}  // namespace dz::remote_relay
