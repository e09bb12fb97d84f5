// RelayQueue: a bounded queue between the relay link and the peer sessions,
// which run on strands of their own.
//
// Producers either push without waiting (try_push: the relay task never
// waits on a phone) or wait for room (push: a peer session waits for the
// shared socket). One consumer pops. close() comes from either side: the
// consumer still drains what was queued and then sees the end, producers
// fail at once, and a producer waiting for room wakes and fails.
//
// Waiting uses two doorbells, Asio concurrent channels with room for one
// ring, so a ring made before its waiter arrives is never lost. A waiter
// that wakes rings again when more waiters may proceed (room left, or the
// queue closed), so one ring is enough however many producers wait. Waits
// complete at once when their coroutine is cancelled.
//
// Internal to remote_relay (it carries Asio types).
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "platform/task.h"

namespace dz::remote_relay {

template <class T>
class RelayQueue {
 public:
  enum class Push { Queued, Full, Closed };

  RelayQueue(Executor ex, std::size_t capacity) : capacity_(capacity), items_bell_(ex, 1), room_bell_(ex, 1) {}
  RelayQueue(const RelayQueue&) = delete;
  RelayQueue& operator=(const RelayQueue&) = delete;

  /// Never waits.
  Push try_push(T item) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return Push::Closed;
      if (items_.size() >= capacity_) return Push::Full;
      items_.push_back(std::move(item));
    }
    ring(items_bell_);
    return Push::Queued;
  }

  /// Waits for room; false once the queue is closed (or the wait cancelled).
  Task<bool> push(T item) {
    for (;;) {
      bool queued = false;
      bool room_left = false;
      bool closed = false;
      {
        std::lock_guard lock(mutex_);
        if (closed_) {
          closed = true;
        } else if (items_.size() < capacity_) {
          items_.push_back(std::move(item));
          queued = true;
          room_left = items_.size() < capacity_;
        }
      }
      // Rings happen outside the lock: a ring may resume a waiter inline.
      if (closed || room_left) ring(room_bell_);
      if (closed) co_return false;
      if (queued) {
        ring(items_bell_);
        co_return true;
      }
      if (!co_await wait(room_bell_)) co_return false;
    }
  }

  /// The oldest item, without waiting.
  std::optional<T> try_pop() {
    std::optional<T> item;
    {
      std::lock_guard lock(mutex_);
      if (items_.empty()) return item;
      item.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    ring(room_bell_);
    return item;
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
  Task<bool> wait_for_items() { return wait(items_bell_); }
  void wake_consumer() { ring(items_bell_); }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ring(items_bell_);
    ring(room_bell_);
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  using Bell = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  // A full bell already holds a ring: nothing is lost by dropping this one.
  static void ring(Bell& bell) { (void)bell.try_send(boost::system::error_code{}); }
  static Task<bool> wait(Bell& bell) {
    auto [ec] = co_await bell.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return !ec;
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<T> items_;
  bool closed_ = false;
  Bell items_bell_;
  Bell room_bell_;
};

}  // namespace dz::remote_relay
