// RelayQueue: a bounded queue between the relay link and the peer sessions,
// which run on strands of their own.
//
// Producers either push without waiting (try_push: the relay task never
// waits on a phone) or wait for room (push: a peer session waits for the
// shared socket). One consumer pops. close() comes from either side: the
// consumer still drains what was queued and then sees the end, producers
// fail at once, and producers waiting for room wake and fail.
//
// Waiting producers each register a bell of their own, under the same lock
// under which they found the queue full; every pop rings all of them and
// each checks again, so none misses the room made after its check.
//
// Internal to remote_relay.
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

template <class T>
class RelayQueue {
 public:
  enum class Push { Queued, Full, Closed };

  explicit RelayQueue(std::size_t capacity) : capacity_(capacity) {}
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
    items_bell_.ring();
    return Push::Queued;
  }

  /// Waits for room; false once the queue is closed (or the wait cancelled).
  Task<bool> push(T item) {
    std::shared_ptr<RelayBell> bell;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (closed_) co_return false;
        if (items_.size() < capacity_) {
          items_.push_back(std::move(item));
          break;
        }
        if (!bell) bell = std::make_shared<RelayBell>();
        room_waiters_.push_back(bell);
      }
      if (!co_await bell->wait()) {
        forget(bell);
        co_return false;
      }
    }
    items_bell_.ring();
    co_return true;
  }

  /// The oldest item, without waiting.
  std::optional<T> try_pop() {
    std::optional<T> item;
    std::vector<std::shared_ptr<RelayBell>> waiters;
    {
      std::lock_guard lock(mutex_);
      if (items_.empty()) return item;
      item.emplace(std::move(items_.front()));
      items_.pop_front();
      waiters.swap(room_waiters_);
    }
    for (auto& w : waiters) w->ring();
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
  Task<bool> wait_for_items() { return items_bell_.wait(); }
  void wake_consumer() { items_bell_.ring(); }

  void close() {
    std::vector<std::shared_ptr<RelayBell>> waiters;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      waiters.swap(room_waiters_);
    }
    items_bell_.ring();
    for (auto& w : waiters) w->ring();
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  void forget(const std::shared_ptr<RelayBell>& bell) {
    std::lock_guard lock(mutex_);
    std::erase(room_waiters_, bell);
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<T> items_;
  bool closed_ = false;
  RelayBell items_bell_;
  std::vector<std::shared_ptr<RelayBell>> room_waiters_;
};

}  // namespace dz::remote_relay
