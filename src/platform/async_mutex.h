// Asynchronous locks for state that is held across co_await: an exclusive
// mutex and a read-write lock, both first come first served.
//
// Asio has no such primitives. A waiting coroutine is parked (no thread is
// blocked) and resumed on its own executor when the lock is handed to it.
// Ownership passes straight from the releasing holder to the next waiter, so
// a burst of new arrivals cannot starve a waiter at the head of the queue.
//
// Guards are move-only values that keep the lock's state alive; a guard may
// be moved into another coroutine and released there (the task launcher
// holds its launch lock from prepare to commit). Waiting for a lock is not
// cancellable: a cancelled waiter still receives the lock and must release
// it by dropping the guard.
//
// Thread rule: every member may be called from any thread.
#pragma once

#include <memory>

#include "platform/task.h"

namespace dz {

class AsyncMutex;
class AsyncRwLock;

namespace async_lock_detail {
struct MutexState;
struct RwState;
}  // namespace async_lock_detail

/// Holds an AsyncMutex until destroyed or release()d.
class [[nodiscard]] AsyncMutexGuard {
 public:
  AsyncMutexGuard() = default;
  AsyncMutexGuard(AsyncMutexGuard&& other) noexcept = default;
  AsyncMutexGuard& operator=(AsyncMutexGuard&& other) noexcept;
  ~AsyncMutexGuard();

  /// True while this guard holds the lock.
  bool owns_lock() const { return state_ != nullptr; }
  /// Releases the lock now (no effect when already released).
  void release();

 private:
  friend class AsyncMutex;
  explicit AsyncMutexGuard(std::shared_ptr<async_lock_detail::MutexState> s) : state_(std::move(s)) {}
  std::shared_ptr<async_lock_detail::MutexState> state_;
};

class AsyncMutex {
 public:
  AsyncMutex();
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  /// Waits until the lock is free and takes it.
  Task<AsyncMutexGuard> lock();
  /// Takes the lock when it is free right now; an empty guard otherwise.
  AsyncMutexGuard try_lock();

 private:
  std::shared_ptr<async_lock_detail::MutexState> state_;
};

/// Shared (read) or exclusive (write) hold on an AsyncRwLock.
class [[nodiscard]] AsyncRwGuard {
 public:
  AsyncRwGuard() = default;
  AsyncRwGuard(AsyncRwGuard&& other) noexcept = default;
  AsyncRwGuard& operator=(AsyncRwGuard&& other) noexcept;
  ~AsyncRwGuard();

  bool owns_lock() const { return state_ != nullptr; }
  bool exclusive() const { return exclusive_; }
  void release();

 private:
  friend class AsyncRwLock;
  AsyncRwGuard(std::shared_ptr<async_lock_detail::RwState> s, bool exclusive)
      : state_(std::move(s)), exclusive_(exclusive) {}
  std::shared_ptr<async_lock_detail::RwState> state_;
  bool exclusive_ = false;
};

/// Many readers or one writer. A waiting writer blocks readers that arrive
/// after it, so writers are not starved by a stream of readers.
class AsyncRwLock {
 public:
  AsyncRwLock();
  ~AsyncRwLock();
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  Task<AsyncRwGuard> read();
  Task<AsyncRwGuard> write();

 private:
  std::shared_ptr<async_lock_detail::RwState> state_;
};

/// A value behind an AsyncRwLock, for the common case of a small record that
/// is copied out under the read lock and replaced under the write lock.
template <class T>
class AsyncShared {
 public:
  AsyncShared() = default;
  explicit AsyncShared(T initial) : value_(std::move(initial)) {}

  /// A copy of the current value, taken under the read lock.
  Task<T> get() {
    AsyncRwGuard g = co_await lock_.read();
    co_return value_;
  }
  /// Replaces the value under the write lock.
  Task<void> set(T value) {
    AsyncRwGuard g = co_await lock_.write();
    value_ = std::move(value);
  }

 private:
  AsyncRwLock lock_;
  T value_{};
};

}  // namespace dz
