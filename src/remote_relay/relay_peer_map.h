// RelayPeerMap: the phones behind one relay link, by the relay's peer id.
//
// An Open for a new id starts a peer session (on a strand of its own) over
// a RelayPeerTransport; Data feeds that peer's input queue without ever
// waiting: a peer whose queue is full is dropped and the relay told with a
// Close; Data for an unknown id draws a Close; Close removes the peer. The
// link's own Close frames never wait either: with the outbound Close lane
// full (or half full, see kLinkCloseFrames) they are dropped.
//
// A link holds at most `max_peers` peer tasks, counted from the Open until
// the task has sent its Close and released its transport (a peer the relay
// closed still counts while its session winds down): an Open beyond them is
// answered with a Close and starts nothing. A task that ends takes its
// peer out of the map (at the next frame the link reads), so a relay that
// opens peers and never closes them cannot fill the map with ended
// sessions.
//
// Internal to remote_relay. Thread rule: owned and called by the link's
// reader alone; peers reach it only through the queues and the roster.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "remote_relay/relay_connection_error.h"
#include "remote_relay/relay_peer_transport.h"
#include "remote_relay/remote_relay.h"

namespace dz::remote_relay {

struct PeerIdHash {
  std::size_t operator()(const PeerId& id) const noexcept;
};

/// The link's own Close frames (an Open refused, Data for an unknown or
/// dropped peer) take at most this many places of the Close lane, half of
/// it: a relay whose frames each draw a Close, sent as fast as the link
/// reads, would otherwise keep the lane full of them, and the sessions
/// waiting to send their own Close (and give their place back) would wait
/// behind every one.
inline constexpr std::size_t kLinkCloseFrames = kOutboundCloseFrames / 2;

/// The peer tasks of one link, shared by its map and the tasks: how many
/// live, and which ended since the map last looked. A task's place is
/// held by a RelayPeerPlace.
class RelayPeerRoster {
 public:
  struct Ended {
    PeerId id;
    std::uint64_t serial;
  };

  explicit RelayPeerRoster(std::size_t limit) : limit_(limit) {}

  /// One more task, or false when `limit` are alive.
  bool try_enter();
  void leave(const PeerId& id, std::uint64_t serial);
  std::size_t alive() const;
  /// The tasks that ended since the last call, oldest first.
  std::vector<Ended> take_ended();

 private:
  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::size_t alive_ = 0;
  std::vector<Ended> ended_;
  std::atomic<bool> any_ended_{false};
};

/// A peer task's place in its link's roster, given back when it goes.
class RelayPeerPlace {
 public:
  RelayPeerPlace(std::shared_ptr<RelayPeerRoster> roster, PeerId id, std::uint64_t serial)
      : roster_(std::move(roster)), id_(id), serial_(serial) {}
  ~RelayPeerPlace() {
    if (roster_) roster_->leave(id_, serial_);
  }
  RelayPeerPlace(RelayPeerPlace&& other) noexcept = default;
  RelayPeerPlace& operator=(RelayPeerPlace&&) = delete;
  RelayPeerPlace(const RelayPeerPlace&) = delete;
  RelayPeerPlace& operator=(const RelayPeerPlace&) = delete;

 private:
  std::shared_ptr<RelayPeerRoster> roster_;
  PeerId id_;
  std::uint64_t serial_;
};

class RelayPeerMap {
 public:
  /// Peer sessions are spawned on strands of `peer_executor` (the
  /// executor of the link's loop, not a strand) and run `run_session`; at
  /// most `max_peers` at once.
  RelayPeerMap(Executor peer_executor, std::shared_ptr<OutboundQueue> outbound, PeerSessionRunner run_session,
               std::size_t max_peers);
  /// Ends every peer's input.
  ~RelayPeerMap();
  RelayPeerMap(const RelayPeerMap&) = delete;
  RelayPeerMap& operator=(const RelayPeerMap&) = delete;

  /// One WebSocket message from the relay. A text message or a binary one
  /// that is not a relay frame is InvalidFrame, which ends the link.
  std::optional<RelayConnectionError> handle_message(bool text, std::span<const std::uint8_t> bytes);
  void handle_frame(relay::RelayFrame frame);

  /// Peers in the map (the relay has not closed them, their task is on).
  std::size_t size() const { return peers_.size(); }

 private:
  struct Peer {
    std::shared_ptr<InboundQueue> inbound;
    std::uint64_t serial;
  };

  void open(const PeerId& id);
  void remove(const PeerId& id);
  void forget_ended();
  void queue_close(const PeerId& id);

  Executor peer_executor_;
  std::shared_ptr<OutboundQueue> outbound_;
  PeerSessionRunner run_session_;
  std::shared_ptr<RelayPeerRoster> roster_;
  std::unordered_map<PeerId, Peer, PeerIdHash> peers_;
  std::uint64_t next_serial_ = 0;
  bool limit_logged_ = false;
};

/// One phone's task: the session, a WARN "remote E2EE peer closed" {code}
/// when it ended in error, then the transport's close (result ignored);
/// the place goes with the task. A peer whose input is already over (the
/// relay closed it before the task started, and it sent nothing) gets its
/// Close without a session.
Task<void> run_relay_peer(PeerSessionRunner run_session, std::unique_ptr<RelayPeerTransport> transport,
                          RelayPeerPlace place);

}  // namespace dz::remote_relay
