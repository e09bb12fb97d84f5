// RelayQueue: a bounded queue between the relay link and the peer sessions,
// which run on strands of their own.
//
// Producers either push without waiting (try_push: the relay task never
// waits on a phone) or wait for room (push: a peer session waits for the
// shared socket). One consumer pops. close() comes from either side: the
// consumer still drains what was queued and then sees the end, producers
// fail at once, and producers waiting for room wake and fail.
//
// Waiting producers queue up in order, each with a bell of its own,
// registered under the same lock under which it found the queue full, so
// none misses the room made after its check. Each slot that frees wakes
// the first waiter only: with every waiter woken on every pop, a link whose
// thousands of peers all wait (a relay ending them at once, each sending
// its Close) spent its time waking coroutines that found the queue full
// again, thousands of wakeups per frame sent. A waiter that was woken but
// gave up (cancelled), or that found room to spare, hands the wakeup on, so
// no free slot is left with a producer asleep beside it.
//
// Queues read by one consumer may share their lock (see RelayOutbound): the
// consumer then looks at all of them at once, under that lock, through the
// *_locked calls.
//
// Internal to remote_relay. `Bell` is RelayBell; its tests count wakeups
// through a bell of their own.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/task.h"
#include "remote_relay/relay_bell.h"

namespace dz::remote_relay {

template <class T, class Bell = RelayBell>
class RelayQueue {
  struct Waiter;

 public:
  enum class Push { Queued, Full, Closed };

  /// `consumer` is the bell the consumer waits on, `mutex` the lock of the
  /// queue's state: queues read by one consumer may share both (see
  /// RelayOutbound).
  explicit RelayQueue(std::size_t capacity, std::shared_ptr<Bell> consumer = std::make_shared<Bell>(),
                      std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>())
      : capacity_(capacity), mutex_(std::move(mutex)), items_bell_(std::move(consumer)) {}
  RelayQueue(const RelayQueue&) = delete;
  RelayQueue& operator=(const RelayQueue&) = delete;

  /// Never waits. With `limit`, Full already at that many items: a producer
  /// that never waits can leave the rest of the queue to those that do.
  Push try_push(T item, std::optional<std::size_t> limit = std::nullopt) {
    {
      std::lock_guard lock(*mutex_);
      if (closed_) return Push::Closed;
      if (items_.size() >= (limit ? std::min(*limit, capacity_) : capacity_)) return Push::Full;
      items_.push_back(std::move(item));
    }
    items_bell_->ring();
    return Push::Queued;
  }

  /// Waits for room; false once the queue is closed (or the wait cancelled).
  Task<bool> push(T item) {
    std::shared_ptr<Waiter> me;
    std::shared_ptr<Waiter> next;
    for (;;) {
      {
        std::lock_guard lock(*mutex_);
        const bool woken = me && take_wakeup_locked(*me);
        if (closed_) co_return false;
        if (items_.size() < capacity_) {
          items_.push_back(std::move(item));
          // Woken for one slot, it may find more (slots freed before it
          // ran): the next waiter gets the spare one.
          if (woken) next = wake_one_locked();
          break;
        }
        // Someone else took the slot first: wait again, first in line.
        if (!me) {
          me = std::make_shared<Waiter>();
          room_waiters_.push_back(me);
        } else {
          room_waiters_.push_front(me);
        }
      }
      if (!co_await me->bell.wait()) {
        {
          std::lock_guard lock(*mutex_);
          if (take_wakeup_locked(*me)) {
            next = wake_one_locked();
          } else {
            std::erase(room_waiters_, me);
          }
        }
        if (next) next->bell.ring();
        co_return false;
      }
    }
    items_bell_->ring();
    if (next) next->bell.ring();
    co_return true;
  }

  /// The oldest item, without waiting.
  std::optional<T> try_pop() {
    std::optional<T> item;
    Wakeup next;
    {
      std::lock_guard lock(*mutex_);
      if (items_.empty()) return item;
      item.emplace(pop_locked(next));
    }
    ring(next);
    return item;
  }

  /// A producer to wake once the shared lock is released (see ring()).
  using Wakeup = std::shared_ptr<Waiter>;
  /// The oldest item, or null; under the queue's lock.
  const T* front_locked() const { return items_.empty() ? nullptr : &items_.front(); }
  /// Takes the oldest item (there must be one) under the queue's lock; the
  /// producer it makes room for is left in `next`, for ring().
  T pop_locked(Wakeup& next) {
    T item = std::move(items_.front());
    items_.pop_front();
    next = wake_one_locked();
    return item;
  }
  static void ring(const Wakeup& next) {
    if (next) next->bell.ring();
  }

  /// The oldest item, waiting for one; nullopt once the queue is closed and
  /// drained (or the wait cancelled).
  Task<std::optional<T>> pop() {
    for (;;) {
      if (std::optional<T> item = try_pop()) co_return item;
      if (closed()) co_return std::nullopt;
      if (!co_await wait_for_items()) co_return std::nullopt;
    }
  }

  /// Waits until something may have changed for the consumer (an item, a
  /// close, or wake_consumer()); false when cancelled.
  Task<bool> wait_for_items() { return items_bell_->wait(); }
  void wake_consumer() { items_bell_->ring(); }

  void close() {
    std::deque<std::shared_ptr<Waiter>> waiters;
    {
      std::lock_guard lock(*mutex_);
      closed_ = true;
      waiters.swap(room_waiters_);
    }
    items_bell_->ring();
    for (auto& w : waiters) w->bell.ring();
  }
  bool closed() const {
    std::lock_guard lock(*mutex_);
    return closed_;
  }
  /// Closed with nothing left to pop: the consumer would see only the end.
  bool drained() const {
    std::lock_guard lock(*mutex_);
    return closed_ && items_.empty();
  }

 private:
  struct Waiter {
    Bell bell;
    bool woken = false;  // taken off the line and rung; under mutex_
  };

  // The first waiter, taken off the line, when a slot is free that no woken
  // waiter has yet come for; the caller rings it once the lock is released.
  std::shared_ptr<Waiter> wake_one_locked() {
    if (closed_ || room_waiters_.empty() || woken_ >= capacity_ - items_.size()) return nullptr;
    std::shared_ptr<Waiter> w = std::move(room_waiters_.front());
    room_waiters_.pop_front();
    w->woken = true;
    ++woken_;
    return w;
  }
  // True when `w` had been woken: the wakeup is spent.
  bool take_wakeup_locked(Waiter& w) {
    if (!w.woken) return false;
    w.woken = false;
    --woken_;
    return true;
  }

  const std::size_t capacity_;
  std::shared_ptr<std::mutex> mutex_;
  std::deque<T> items_;
  bool closed_ = false;
  std::shared_ptr<Bell> items_bell_;
  std::deque<std::shared_ptr<Waiter>> room_waiters_;
  // Waiters woken for a free slot that have not yet run.
  std::size_t woken_ = 0;
};

}  // namespace dz::remote_relay
