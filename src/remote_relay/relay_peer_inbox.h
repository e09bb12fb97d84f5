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
// phones it must never evict from the peers it may.
//
// Internal to remote_relay. Thread rule: the link pushes and closes, the
// session pops; the flags are atomics either side may read.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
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
  /// waits for its turn (see set_waiting_for_turn).
  explicit RelayPeerInbox(std::shared_ptr<std::atomic<std::size_t>> waiting_peers = nullptr)
      : queue_(kInboundQueuePayloads), waiting_peers_(std::move(waiting_peers)) {}
  ~RelayPeerInbox() { set_waiting_for_turn(false); }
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
      if (++taken_ == 1) first_taken_.store(true, std::memory_order_release);
      if (taken_ == 2) handshake_done_.store(true, std::memory_order_release);
    }
    co_return payload;
  }
  /// Waits until a payload or the close may have come; false when
  /// cancelled.
  Task<bool> wait_for_items() { return queue_.wait_for_items(); }

  void close() { queue_.close(); }
  bool closed() const { return queue_.closed(); }
  bool drained() const { return queue_.drained(); }

  /// The session has taken the phone's first payload (its message 1).
  bool first_taken() const { return first_taken_.load(std::memory_order_acquire); }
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
  void set_waiting_for_turn(bool waiting) {
    if (waiting_.exchange(waiting, std::memory_order_acq_rel) == waiting || !waiting_peers_) return;
    if (waiting) {
      waiting_peers_->fetch_add(1, std::memory_order_acq_rel);
    } else {
      waiting_peers_->fetch_sub(1, std::memory_order_acq_rel);
    }
  }
  bool waiting_for_turn() const { return waiting_.load(std::memory_order_acquire); }

 private:
  RelayQueue<Payload> queue_;
  std::atomic<std::size_t> bytes_{0};
  int taken_ = 0;  // the session's alone
  std::atomic<bool> first_taken_{false};
  std::atomic<bool> handshake_done_{false};
  std::atomic<bool> close_taken_{false};
  std::atomic<bool> place_taken_{false};
  std::atomic<bool> waiting_{false};
  std::shared_ptr<std::atomic<std::size_t>> waiting_peers_;
};

}  // namespace dz::remote_relay
