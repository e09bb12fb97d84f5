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
// which a sender cancels to wake it, so a receiver that has waited must be
// destroyed before its executor's io_context. T should be cheap to copy (each
// receiver copies every value it takes); heavy payloads travel as
// std::shared_ptr<const Payload>.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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

/// The part of a channel that does not depend on the value type. Every
/// member is guarded by `mu`.
struct BroadcastCore {
  std::mutex mu;
  std::uint64_t tail = 0;  // values sent so far
  std::size_t senders = 0;
  std::size_t receivers = 0;
  bool closed = false;
  std::vector<Parker*> parked;  // receivers waiting for a value

  /// Under `mu`: wakes every parked receiver.
  void wake_all_locked();
};

/// Suspends until a sender wakes the receiver, unless `ready()` (called
/// under core.mu) already holds. Creates `parker` on first use with the
/// caller's executor. Returns false when the wait was cancelled.
Task<bool> park(BroadcastCore& core, ParkerPtr& parker, const std::function<bool()>& ready);

/// Forgets a receiver that is going away.
void leave(BroadcastCore& core, Parker* parker);

template <class T>
struct BroadcastState {
  BroadcastState(std::size_t capacity, std::size_t replay_limit)
      : slots(std::bit_ceil(std::max<std::size_t>(capacity, 1))),
        mask(slots.size() - 1),
        replay(std::min(replay_limit, slots.size())) {}

  BroadcastCore core;
  std::vector<std::optional<T>> slots;  // the value at position p sits in slots[p & mask]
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
      st_->core.closed = true;
      st_->core.wake_all_locked();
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
    std::optional<T> evicted;  // released after the lock
    std::lock_guard lock(st_->core.mu);
    const std::uint64_t position = st_->core.tail + 1;
    T value = make(position);
    std::optional<T>& slot = st_->slots[st_->core.tail & st_->mask];
    evicted.swap(slot);
    slot.emplace(std::move(value));
    ++st_->core.tail;
    if (!st_->core.parked.empty()) st_->core.wake_all_locked();
    return position;
  }

  /// A receiver that gets every value sent after this call.
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(st_); }

  /// Copies of the newest min(limit, replay) values, oldest first.
  std::vector<T> recent(std::size_t limit) const {
    std::lock_guard lock(st_->core.mu);
    const std::uint64_t n = std::min<std::uint64_t>({limit, st_->replay, st_->core.tail});
    std::vector<T> out;
    out.reserve(n);
    for (std::uint64_t p = st_->core.tail - n; p < st_->core.tail; ++p) out.push_back(*st_->slots[p & st_->mask]);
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
    std::lock_guard lock(st_->core.mu);
    const std::uint64_t tail = st_->core.tail;
    const std::uint64_t oldest = tail - std::min<std::uint64_t>(tail, st_->slots.size());
    if (next_ < oldest) {
      const std::uint64_t skipped = oldest - next_;
      next_ = oldest;
      lagged_total_ += skipped;
      return Result<T, RecvError>(fail(RecvError{RecvError::Kind::Lagged, skipped}));
    }
    if (next_ == tail) {
      if (st_->core.closed) return Result<T, RecvError>(fail(RecvError{RecvError::Kind::Closed, 0}));
      return std::nullopt;
    }
    // Take a run of values per lock so that busy receivers do not queue on
    // the channel's mutex once per value.
    const std::uint64_t n = std::min<std::uint64_t>(tail - next_, kBatch);
    for (std::uint64_t i = 0; i < n; ++i) batch_.push_back(*st_->slots[(next_ + i) & st_->mask]);
    next_ += n;
    batch_pos_ = 1;
    return Result<T, RecvError>(std::move(batch_[0]));
  }

  /// Waits for the next value without holding a thread. Lagged and Closed
  /// as for try_recv; Cancelled when the awaiting coroutine is cancelled.
  Task<Result<T, RecvError>> recv() {
    // Named, not written inside the co_await: GCC 12 destroys a temporary
    // built inside a co_await operand twice.
    const std::function<bool()> ready = [this] { return next_ != st_->core.tail || st_->core.closed; };
    for (;;) {
      if (auto r = try_recv()) co_return std::move(*r);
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
    next_ = st_->core.tail;
    batch_.reserve(kBatch);
  }

  std::shared_ptr<detail::BroadcastState<T>> st_;
  detail::ParkerPtr parker_;
  std::uint64_t next_ = 0;  // position of the next value to take from the ring
  std::vector<T> batch_;    // values taken but not yet returned
  std::size_t batch_pos_ = 0;
  std::uint64_t lagged_total_ = 0;
};

}  // namespace dz
