// How a session's operation and the detached task it started see each
// other: the task tells its result through a join slot, and the operation
// tells that the session dropped it through the session-gone signal (the
// signal's holder is destroyed; nothing is ever sent on it).
//
// The commit, prompt and delivery tasks run detached so that they finish
// (and withdraw what they made in WSL) whatever happens to the session; the
// session only awaits them through its operation slot.
//
// Thread rule: the operation and its task run on the session's strand, so
// these records need no lock.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "e2ee_peer/peer_wakeup.h"
#include "platform/result.h"
#include "platform/task.h"
#include "wsl_bridge/bridge_client.h"

namespace dz {

/// The receiving half of the session-gone signal, kept by the task.
struct SessionGoneSignal {
  bool gone = false;
  PeerWakeup wake;
};
using SessionGone = std::shared_ptr<SessionGoneSignal>;

/// The sending half, kept by the operation: when the session drops the
/// operation, this goes with it and the task sees the session as gone.
class SessionPresence {
 public:
  explicit SessionPresence(SessionGone signal) : signal_(std::move(signal)) {}
  SessionPresence(SessionPresence&& other) noexcept = default;
  SessionPresence& operator=(SessionPresence&&) = delete;
  SessionPresence(const SessionPresence&) = delete;
  ~SessionPresence() {
    if (!signal_) return;
    signal_->gone = true;
    signal_->wake.notify();
  }

 private:
  SessionGone signal_;
};

/// Where a detached task leaves its result; `ended` without a value means
/// it ended abnormally (threw or was cancelled).
template <class T>
struct JoinSlot {
  std::optional<T> value;
  bool ended = false;
  PeerWakeup wake;
};

/// Waits until the task of `slot` has ended; false when the awaiting
/// operation was cancelled first.
template <class T>
Task<bool> join_spawned(const std::shared_ptr<JoinSlot<T>>& slot);

/// Waits until the session is gone; returns early when cancelled.
Task<void> wait_session_gone(SessionGone gone);

/// The bridge's answer, or none when the session went away first; the
/// abandoned request's late answer is dropped by the bridge client.
Task<std::optional<Result<wsl_bridge::BridgePayload, wsl_bridge::BridgeError>>> cancellable_bridge_request(
    std::shared_ptr<wsl_bridge::BridgeClient> bridge, wsl_bridge::BridgeCommand command, SessionGone gone);

/// Starts `body` as a detached task on `executor`; its result lands in the
/// returned slot.
template <class T>
std::shared_ptr<JoinSlot<T>> spawn_joinable(const Executor& executor, Task<T> body);

// ---- implementation ----------------------------------------------------------

namespace peer_spawned_detail {
Task<bool> cancelled_now();
void spawn_detached(const Executor& executor, Task<void> body, std::shared_ptr<void> keep,
                    PeerWakeup* wake, bool* ended);
}  // namespace peer_spawned_detail

template <class T>
Task<bool> join_spawned(const std::shared_ptr<JoinSlot<T>>& slot) {
  // (No co_await inside a condition: g++ 12 miscompiles it there.)
  while (!slot->ended) {
    co_await slot->wake.wait();
    if (slot->ended) break;
    const bool cancelled = co_await peer_spawned_detail::cancelled_now();
    if (cancelled) co_return false;
  }
  co_return true;
}

namespace peer_spawned_detail {
template <class T>
Task<void> fill(std::shared_ptr<JoinSlot<T>> slot, Task<T> body) {
  slot->value.emplace(co_await std::move(body));
}
}  // namespace peer_spawned_detail

template <class T>
std::shared_ptr<JoinSlot<T>> spawn_joinable(const Executor& executor, Task<T> body) {
  auto slot = std::make_shared<JoinSlot<T>>();
  peer_spawned_detail::spawn_detached(executor, peer_spawned_detail::fill(slot, std::move(body)), slot, &slot->wake,
                                      &slot->ended);
  return slot;
}

}  // namespace dz
