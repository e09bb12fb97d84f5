// BroadcastSender<T> / BroadcastReceiver<T>: a bounded multi-consumer
// broadcast channel with a replay ring, for the desktop event bus and every
// other one-to-many stream in the daemon.
//
// Values live in one ring of `capacity` slots (a power of two). Each
// receiver keeps its own cursor into the ring. A sender never waits and
// never fails: it overwrites the oldest slot, and a receiver that fell more
// than `capacity` values behind learns how many it skipped on its next
// receive (RecvError::Lagged) and goes on from the oldest value still kept.
// `recent` copies the newest values (at most `replay`) for late joiners.
//
// Thread rule: senders may send from any thread; one receiver is used by
// one coroutine at a time, always from the same executor. A waiting receive
// holds no thread: it parks on an Asio timer of the receiver's executor,
// which is cancelled to wake it, so a receiver that has waited must be
// destroyed before its executor's io_context. Receivers take values without
// a lock, and a sender that finds receivers parked does not wake them
// itself: it posts one job to a parked receiver's io_context, which wakes the
// receivers parked when it starts. Each wake-up of a thread costs
// microseconds, so a sender that woke every receiver on every send would
// spend its time waking; this way a burst of sends costs the sender one
// post, and the receivers, woken on the runtime's threads, find whole runs
// of values. T should be cheap to copy (each receiver copies every value it
// takes); heavy payloads travel as std::shared_ptr<const Payload>.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/result.h"
#include "platform/task.h"

namespace dz {

/// Why a receive gave no value.
struct RecvError {
  enum class Kind {
    /// The receiver fell behind and lost `skipped` values; the next receive
    /// returns the oldest value still kept.
    Lagged,
    /// Every sender is gone and every kept value was received.
    Closed,
    /// The awaiting coroutine was cancelled; nothing was consumed.
    Cancelled,
  };

  Kind kind = Kind::Closed;
  std::uint64_t skipped = 0;

  std::string display() const;
  std::string debug() const;

  friend bool operator==(const RecvError&, const RecvError&) = default;
};

namespace detail {

/// A receiver's wake-up: an Asio timer on the receiver's executor
/// (broadcast_channel.cc keeps Asio's I/O headers out of this one).
class Parker;
struct ParkerDeleter {
  void operator()(Parker* p) const;
};
using ParkerPtr = std::unique_ptr<Parker, ParkerDeleter>;

/// The cache line size of the processors the daemon runs on.
inline constexpr std::size_t kCacheLine = 64;

/// The part of a channel that does not depend on the value type.
///
/// Three parties, kept apart so that none waits on another in a burst:
/// senders serialise on `mu`; receivers take values with no lock at all;
/// parking receivers and the wake-ups that end their waits take `park_mu`.
/// A receiver lists itself as parked before it looks at `tail` a last time,
/// and a sender stores `tail` before it looks for parked receivers (both
/// sequentially consistent), so one of the two always sees the other.
///
/// The three groups sit on cache lines of their own: receivers watch `tail`
/// while they wait, and a lock written on the same line would take the line
/// from every one of them on every send.
struct BroadcastCore {
  alignas(kCacheLine) std::mutex mu;
  std::size_t senders = 0;    // guarded by mu
  std::size_t receivers = 0;  // guarded by mu

  // Values sent so far: stored under `mu` once the value is in its slot.
  alignas(kCacheLine) std::atomic<std::uint64_t> tail{0};
  // Set under `mu` when the last sender goes, after its last value.
  std::atomic<bool> closed{false};

  alignas(kCacheLine) std::mutex park_mu;
  std::vector<Parker*> parked;               // guarded by park_mu, oldest first
  std::uint64_t parks = 0;                   // guarded by park_mu: waits listed so far
  std::atomic<std::size_t> parked_count{0};  // parked.size(), for senders
  std::atomic<bool> wake_posted{false};      // a Waker is on its way (set under park_mu)
  // A sender never waits for park_mu: when it is taken, the sender leaves
  // this flag, and whoever holds the lock posts the wake-up after unlocking.
  std::atomic<bool> wake_requested{false};
  // The channel's state, for the jobs that wake receivers.
  std::weak_ptr<BroadcastCore> self;

  /// Asked by a sender after it stored `tail`: whether it must call
  /// post_wake.
  bool needs_wake() const {
    return parked_count.load(std::memory_order_seq_cst) != 0 && !wake_posted.load(std::memory_order_acquire);
  }
};

/// Wakes the parked receivers for a sender. Not from the sender's thread: it
/// posts one job to a parked receiver's io_context, which wakes the
/// receivers parked when it starts, and no further job is posted until that
/// one has started. Never waits for park_mu.
void post_wake(BroadcastCore& core);

/// Wakes every parked receiver at once, from the caller's thread (the last
/// sender going).
void wake_all(BroadcastCore& core);

/// Suspends until a sender wakes the receiver, unless `ready()` already
/// holds once the receiver is listed as parked. Creates `parker` on first
/// use with the caller's executor. Returns false when the wait was
/// cancelled.
Task<bool> park(BroadcastCore& core, ParkerPtr& parker, const std::function<bool()>& ready);

/// Watches `core.tail` for a moment without any lock, yielding the
/// processor between looks; true as soon as it passes `next`. Called before
/// parking: within a burst the next value is usually that close, and parking
/// and waking again would cost the sender and the receiver's thread far more
/// than the wait.
bool spin_until_sent(const BroadcastCore& core, std::uint64_t next);

/// Forgets a receiver that is going away.
void leave(BroadcastCore& core, Parker* parker);

/// A pause for a busy wait.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

/// One slot of the ring: a value and its index (values sent before it)
/// behind a lock of the slot's own, held only to copy or replace the value
/// (a few instructions), so a busy wait is shorter than any sleep would be.
/// Receivers of the same value meet here only for that long, never behind
/// the sender's or each other's work. A slot fills a cache line, so the
/// sender filling the next slot does not disturb receivers reading this one.
template <class T>
class alignas(kCacheLine) BroadcastSlot {
 public:
  /// Appends the value of index `index` to `out`; false when the slot holds
  /// another index (a newer value overwrote it).
  bool copy_to(std::uint64_t index, std::vector<T>& out) const {
    lock();
    const bool found = value_.has_value() && index_ == index;
    if (found) out.push_back(*value_);
    unlock();
    return found;
  }
  /// Stores the value of index `index` and hands back the one it replaces.
  void replace(std::uint64_t index, std::optional<T>& value) {
    lock();
    index_ = index;
    value_.swap(value);
    unlock();
  }

 private:
  void lock() const {
    for (int spins = 0; locked_.exchange(true, std::memory_order_acquire);) {
      while (locked_.load(std::memory_order_relaxed)) {
        // The holder was descheduled: let it run.
        if (++spins > 64) std::this_thread::yield();
        else cpu_relax();
      }
    }
  }
  void unlock() const { locked_.store(false, std::memory_order_release); }

  mutable std::atomic<bool> locked_{false};
  std::uint64_t index_ = 0;
  std::optional<T> value_;
};

template <class T>
struct BroadcastState {
  BroadcastState(std::size_t capacity, std::size_t replay_limit)
      : slots(std::bit_ceil(std::max<std::size_t>(capacity, 1))),
        mask(slots.size() - 1),
        replay(std::min(replay_limit, slots.size())) {}

  BroadcastCore core;
  // The value of index i sits in slots[i & mask]. Senders store under
  // core.mu; receivers copy without it. Every receiver reads every value,
  // so one lock for all of them would have them queue behind each other
  // (and the sender) once per value.
  std::vector<BroadcastSlot<T>> slots;
  std::uint64_t mask;
  std::size_t replay;
};

}  // namespace detail

template <class T>
class BroadcastReceiver;

/// The sending handle of a channel; copies are further senders of the same
/// channel. When the last sender goes, receivers see Closed once they have
/// taken every kept value.
template <class T>
class BroadcastSender {
 public:
  /// A new channel without receivers: a ring of `capacity` slots (rounded up
  /// to a power of two, at least 1), replaying the newest `replay` values
  /// (at most the ring's size).
  BroadcastSender(std::size_t capacity, std::size_t replay)
      : st_(std::make_shared<detail::BroadcastState<T>>(capacity, replay)) {
    st_->core.senders = 1;
    st_->core.self = std::shared_ptr<detail::BroadcastCore>(st_, &st_->core);
  }
  BroadcastSender(const BroadcastSender& other) : st_(other.st_) {
    std::lock_guard lock(st_->core.mu);
    ++st_->core.senders;
  }
  BroadcastSender(BroadcastSender&& other) noexcept = default;
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    std::swap(st_, other.st_);
    return *this;
  }
  ~BroadcastSender() {
    if (!st_) return;
    std::lock_guard lock(st_->core.mu);
    if (--st_->core.senders == 0) {
      st_->core.closed.store(true, std::memory_order_seq_cst);
      detail::wake_all(st_->core);
    }
  }

  /// Sends `value` to every current receiver; returns its position (1 for
  /// the first value of the channel).
  std::uint64_t send(T value) const {
    return send_with([&value](std::uint64_t) { return std::move(value); });
  }

  /// Builds the value from its position with `make(position)`, under the
  /// channel's lock, and sends it: values reach receivers in position order.
  /// Keep `make` short. Returns the position.
  template <class F>
  std::uint64_t send_with(F&& make) const {
    std::optional<T> value;  // then the value it replaced, released after the lock
    std::uint64_t position = 0;
    {
      std::lock_guard lock(st_->core.mu);
      const std::uint64_t tail = st_->core.tail.load(std::memory_order_relaxed);
      position = tail + 1;
      value.emplace(make(position));
      st_->slots[tail & st_->mask].replace(tail, value);
      st_->core.tail.store(position, std::memory_order_seq_cst);
    }
    if (st_->core.needs_wake()) detail::post_wake(st_->core);
    return position;
  }

  /// A receiver that gets every value sent after this call.
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(st_); }

  /// Copies of the newest min(limit, replay) values, oldest first.
  std::vector<T> recent(std::size_t limit) const {
    std::lock_guard lock(st_->core.mu);
    const std::uint64_t tail = st_->core.tail.load(std::memory_order_relaxed);
    const std::uint64_t n = std::min<std::uint64_t>({limit, st_->replay, tail});
    std::vector<T> out;
    out.reserve(n);
    for (std::uint64_t p = tail - n; p < tail; ++p) st_->slots[p & st_->mask].copy_to(p, out);
    return out;
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(st_->core.mu);
    return st_->core.receivers;
  }
  /// Ring size: how far a receiver may fall behind before it loses values.
  std::size_t capacity() const { return st_->slots.size(); }

 private:
  std::shared_ptr<detail::BroadcastState<T>> st_;
};

/// One subscriber's view of a channel. Move-only.
template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&& other) noexcept = default;
  BroadcastReceiver& operator=(BroadcastReceiver&&) = delete;
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() {
    if (st_) detail::leave(st_->core, parker_.get());
  }

  /// The next value, Lagged, or Closed; nullopt when nothing is ready.
  std::optional<Result<T, RecvError>> try_recv() {
    if (batch_pos_ < batch_.size()) return Result<T, RecvError>(std::move(batch_[batch_pos_++]));
    batch_.clear();
    batch_pos_ = 0;
    for (;;) {
      const std::uint64_t tail = st_->core.tail.load(std::memory_order_acquire);
      const std::uint64_t oldest = tail - std::min<std::uint64_t>(tail, st_->slots.size());
      if (next_ < oldest) {
        const std::uint64_t skipped = oldest - next_;
        next_ = oldest;
        lagged_total_ += skipped;
        return Result<T, RecvError>(fail(RecvError{RecvError::Kind::Lagged, skipped}));
      }
      if (next_ == tail) {
        // Closed is set after the last value; the tail read after it is final.
        if (!st_->core.closed.load(std::memory_order_acquire)) return std::nullopt;
        if (next_ == st_->core.tail.load(std::memory_order_acquire)) {
          return Result<T, RecvError>(fail(RecvError{RecvError::Kind::Closed, 0}));
        }
        continue;
      }
      // Take a run of values at once. A slot that holds a newer index than
      // the one sought was overwritten since the tail was read: the
      // receiver fell a whole ring behind meanwhile, which the next round
      // reports as lag.
      const std::uint64_t n = std::min<std::uint64_t>(tail - next_, kBatch);
      for (std::uint64_t i = 0; i < n; ++i) {
        if (!st_->slots[(next_ + i) & st_->mask].copy_to(next_ + i, batch_)) break;
      }
      if (batch_.empty()) continue;
      next_ += batch_.size();
      batch_pos_ = 1;
      return Result<T, RecvError>(std::move(batch_[0]));
    }
  }

  /// Waits for the next value without holding a thread. Lagged and Closed
  /// as for try_recv; Cancelled when the awaiting coroutine is cancelled.
  Task<Result<T, RecvError>> recv() {
    // Named, not written inside the co_await: GCC 12 destroys a temporary
    // built inside a co_await operand twice.
    const std::function<bool()> ready = [this] {
      const detail::BroadcastCore& core = st_->core;
      return next_ != core.tail.load(std::memory_order_seq_cst) || core.closed.load(std::memory_order_seq_cst);
    };
    for (;;) {
      if (auto r = try_recv()) co_return std::move(*r);
      if (detail::spin_until_sent(st_->core, next_)) continue;
      const bool woken = co_await detail::park(st_->core, parker_, ready);
      if (!woken) co_return fail(RecvError{RecvError::Kind::Cancelled, 0});
    }
  }

  /// Values lost to lag since subscribing.
  std::uint64_t lagged_total() const { return lagged_total_; }

 private:
  friend class BroadcastSender<T>;
  static constexpr std::uint64_t kBatch = 32;

  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> st) : st_(std::move(st)) {
    std::lock_guard lock(st_->core.mu);
    ++st_->core.receivers;
    next_ = st_->core.tail.load(std::memory_order_relaxed);
    batch_.reserve(kBatch);
  }

  std::shared_ptr<detail::BroadcastState<T>> st_;
  detail::ParkerPtr parker_;
  std::uint64_t next_ = 0;  // index of the next value to take from the ring
  std::vector<T> batch_;    // values taken but not yet returned
  std::size_t batch_pos_ = 0;
  std::uint64_t lagged_total_ = 0;
};

}  // namespace dz
