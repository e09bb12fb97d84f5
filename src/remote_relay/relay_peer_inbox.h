// RelayPeerInbox: what one relay peer shares between the link and its
// session: the payloads waiting for the session, and what both sides must
// agree on (how far the handshake got, whether the peer's Close has gone,
// whether it still holds its place among the link's peers).
//
// Before its handshake is done a peer needs one payload at a time (message
// 1, then message 3, each a few hundred bytes), so its payloads are held to
// kUnadmittedInboxBytes: a relay that stopped reading the daemon's answers
// while it went on sending Data for 256 peers waiting on their handshakes
// made the daemon queue 64 payloads of 61 KiB for each, near 1 GB. Past the
// handshake a phone's queue keeps kInboundQueuePayloads payloads, whatever
// their size.
//
// The handshake counts as done once the session has taken its second
// payload: the phone's message 3, which the session checks at once (a bad
// one ends it there), so from then on the peer is a phone that finished its
// handshake. The link needs nothing more from the session to tell the
// phones it must never evict from the peers it may. Of the handshake's
// steps before that, the link sees the phone's own (its Open, its message
// 1 and 3 arriving); the session's (its message 1's turn of the budget
// come, its message 2 sent) reach the link through `on_session_step`.
//
// Internal to remote_relay. Thread rule: the link pushes and closes, the
// session pops; the flags are atomics either side may read.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/task.h"
#include "remote_relay/relay_queue.h"
#include "remote_relay/remote_relay.h"

namespace dz::remote_relay {

class RelayPeerInbox {
 public:
  using Payload = std::vector<std::uint8_t>;
  using Push = RelayQueue<Payload>::Push;

  /// `waiting_peers`, when given, counts the link's peers whose message 1
  /// waits for its turn (see set_waiting_for_turn). `on_session_step`,
  /// when given, is called from the session's side when its handshake
  /// moves on there (see answered).
  explicit RelayPeerInbox(std::shared_ptr<std::atomic<std::size_t>> waiting_peers = nullptr,
                          std::function<void()> on_session_step = {})
      : queue_(kInboundQueuePayloads),
        waiting_peers_(std::move(waiting_peers)),
        on_session_step_(std::move(on_session_step)) {}
  ~RelayPeerInbox() {
    if (waiting_.exchange(false, std::memory_order_acq_rel) && waiting_peers_) {
      waiting_peers_->fetch_sub(1, std::memory_order_acq_rel);
    }
  }
  RelayPeerInbox(const RelayPeerInbox&) = delete;
  RelayPeerInbox& operator=(const RelayPeerInbox&) = delete;

  /// Never waits. Full past kInboundQueuePayloads payloads, before the
  /// handshake is done past kUnadmittedInboxBytes, and while its message 1
  /// waits for its turn past kWaitingInboxBytes.
  Push try_push(Payload payload) {
    const std::size_t cost = payload.size() + kInboxPayloadOverhead;
    const std::size_t budget = waiting_for_turn() ? kWaitingInboxBytes : kUnadmittedInboxBytes;
    if (!handshake_done() && bytes_.load(std::memory_order_relaxed) + cost > budget) {
      return Push::Full;
    }
    bytes_.fetch_add(cost, std::memory_order_relaxed);
    const Push pushed = queue_.try_push(std::move(payload));
    if (pushed != Push::Queued) bytes_.fetch_sub(cost, std::memory_order_relaxed);
    return pushed;
  }
  /// The next payload; nullopt once closed and drained (or cancelled).
  Task<std::optional<Payload>> pop() {
    std::optional<Payload> payload = co_await queue_.pop();
    if (payload) {
      bytes_.fetch_sub(payload->size() + kInboxPayloadOverhead, std::memory_order_relaxed);
      if (++taken_ == 2) handshake_done_.store(true, std::memory_order_release);
    }
    co_return payload;
  }
  /// Waits until a payload or the close may have come; false when
  /// cancelled.
  Task<bool> wait_for_items() { return queue_.wait_for_items(); }

  void close() { queue_.close(); }
  bool closed() const { return queue_.closed(); }
  bool drained() const { return queue_.drained(); }

  /// The session has taken the phone's message 3.
  bool handshake_done() const { return handshake_done_.load(std::memory_order_acquire); }
  /// Bytes held now, each payload with its overhead.
  std::size_t bytes() const { return bytes_.load(std::memory_order_relaxed); }
  /// Someone has sent (or is sending) the peer's Close.
  bool close_taken() const { return close_taken_.load(std::memory_order_acquire); }
  /// True for the first caller only: that one sends the peer's Close.
  bool take_close() { return !close_taken_.exchange(true, std::memory_order_acq_rel); }
  /// True for the first caller only: that one gives the peer's place back.
  bool take_place() { return !place_taken_.exchange(true, std::memory_order_acq_rel); }
  /// The session's message 1 waits for its turn of the handshake budget:
  /// the phone owes nothing meanwhile, so the peer is counted apart from
  /// the link's places (RelayPeerRoster) and is not one the link evicts.
  /// The turn's coming is a step of the handshake: the peer holds a place
  /// again, its clock starting then rather than at its message 1, which may
  /// have waited long.
  void set_waiting_for_turn(bool waiting) {
    if (waiting_.exchange(waiting, std::memory_order_acq_rel) == waiting) return;
    if (waiting_peers_) {
      if (waiting) {
        waiting_peers_->fetch_add(1, std::memory_order_acq_rel);
      } else {
        waiting_peers_->fetch_sub(1, std::memory_order_acq_rel);
      }
    }
    if (!waiting) session_step();
  }
  /// The session sent something: its first frame is its answer to message
  /// 1 (message 2), a step of the handshake, after which the phone owes
  /// message 3. The session's alone.
  void answered() {
    if (std::exchange(answered_, true)) return;
    session_step();
  }
  bool waiting_for_turn() const { return waiting_.load(std::memory_order_acquire); }

 private:
  void session_step() {
    if (on_session_step_ && !handshake_done()) on_session_step_();
  }

  RelayQueue<Payload> queue_;
  std::atomic<std::size_t> bytes_{0};
  int taken_ = 0;          // the session's alone
  bool answered_ = false;  // the session's alone
  std::atomic<bool> handshake_done_{false};
  std::atomic<bool> close_taken_{false};
  std::atomic<bool> place_taken_{false};
  std::atomic<bool> waiting_{false};
  std::shared_ptr<std::atomic<std::size_t>> waiting_peers_;
  const std::function<void()> on_session_step_;
};

}  // namespace dz::remote_relay
