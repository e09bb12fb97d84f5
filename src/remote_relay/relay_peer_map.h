// RelayPeerMap: the phones behind one relay link, by the relay's peer id.
//
// An Open for a new id starts a peer session (on a strand of its own) over
// a RelayPeerTransport; an Open for an id in the map is ignored. Data feeds
// that peer's inbox without ever waiting: a peer whose inbox is full (see
// relay_peer_inbox.h) is dropped and the relay told with a Close; Data for
// an unknown id draws a Close; Close removes the peer.
//
// A link holds at most `max_peers` peer tasks, counted from the Open until
// the task has sent its Close and released its transport (a peer the relay
// closed still counts while its session winds down), but for the time its
// message 1 waits for its turn of the handshake budget. At the limit an Open
// evicts a peer that has not finished its handshake: the one opened first
// of those whose message 1 the session has not yet taken, and only when
// every unfinished peer has sent it, the one opened first of those. Its
// input ends, the relay gets its Close at once, and its place is the
// newcomer's while its session winds down. Only when no such peer is left
// is the Open answered with a Close and starts nothing.
//
// The link's own Closes are never dropped: one that finds the Close lane
// full is owed, and the reader queues what is owed (waiting for room)
// before it reads the relay's next message.
//
// A task that ends takes its peer out of the map (at the next frame the
// link reads), so a relay that opens peers and never closes them cannot
// fill the map with ended sessions; an Open for that id afterwards starts
// a new session. The Close the task sent has told the relay the id is
// over, so such an Open is a new connection.
//
// Internal to remote_relay. Thread rule: owned and called by the link's
// reader alone; peers reach it only through the queues, their inboxes and
// the roster.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/spawn_lane.h"
#include "remote_relay/relay_connection_error.h"
#include "remote_relay/relay_peer_inbox.h"
#include "remote_relay/relay_peer_transport.h"
#include "remote_relay/remote_relay.h"

namespace dz::remote_relay {

struct PeerIdHash {
  std::size_t operator()(const PeerId& id) const noexcept;
};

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

  /// One more task, or false when `limit` hold a place. Tasks whose
  /// message 1 waits for its turn (waiting_peers()) are alive but hold none.
  /// A peer that stops waiting holds its place again, which may leave the
  /// link a place or two over its limit until newcomers evict the oldest
  /// unfinished.
  bool try_enter();
  /// A place given up before its task ended (an evicted peer).
  void give_back();
  /// The task ended; `held_place` unless it gave its place up before.
  void leave(const PeerId& id, std::uint64_t serial, bool held_place);
  std::size_t alive() const;
  /// The counter the peers' inboxes keep of those waiting for their turn.
  const std::shared_ptr<std::atomic<std::size_t>>& waiting_peers() const { return waiting_; }
  /// The tasks that ended since the last call, oldest first.
  std::vector<Ended> take_ended();

 private:
  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::size_t alive_ = 0;
  std::shared_ptr<std::atomic<std::size_t>> waiting_ = std::make_shared<std::atomic<std::size_t>>(0);
  std::vector<Ended> ended_;
  std::atomic<bool> any_ended_{false};
};

/// A peer task's place in its link's roster, given back when it goes.
class RelayPeerPlace {
 public:
  /// The place is shared with `inbox`, through which the link may give it
  /// up first.
  RelayPeerPlace(std::shared_ptr<RelayPeerRoster> roster, std::shared_ptr<RelayPeerInbox> inbox, PeerId id,
                 std::uint64_t serial)
      : roster_(std::move(roster)), inbox_(std::move(inbox)), id_(id), serial_(serial) {}
  ~RelayPeerPlace() {
    if (roster_) roster_->leave(id_, serial_, inbox_->take_place());
  }
  RelayPeerPlace(RelayPeerPlace&& other) noexcept = default;
  RelayPeerPlace& operator=(RelayPeerPlace&&) = delete;
  RelayPeerPlace(const RelayPeerPlace&) = delete;
  RelayPeerPlace& operator=(const RelayPeerPlace&) = delete;

 private:
  std::shared_ptr<RelayPeerRoster> roster_;
  std::shared_ptr<RelayPeerInbox> inbox_;
  PeerId id_;
  std::uint64_t serial_;
};

class RelayPeerMap {
 public:
  /// New peers' sessions started at one turn of the peers' loop; the rest
  /// of a burst of Opens waits for later turns (starts_).
  static constexpr std::size_t kSessionStartsPerTurn = 16;
  /// Peer sessions are spawned on strands of `peer_executor` (the
  /// executor of the peers' loop, not a strand) and run `run_session`; at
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
  /// Queues the link's Closes that found the Close lane full, waiting for
  /// room; false once the queue is closed (the link ended).
  Task<bool> queue_owed_closes();
  bool owes_closes() const { return !owed_closes_.empty(); }

  /// Peers in the map (the relay has not closed them, their task is on).
  std::size_t size() const { return peers_.size(); }

 private:
  struct Peer {
    std::shared_ptr<RelayPeerInbox> inbox;
    std::uint64_t serial;
  };

  void open(const PeerId& id);
  /// Starts a peer session a few at a time (starts_).
  void start_session(Executor strand, Task<void> session);
  using PeerEntry = std::unordered_map<PeerId, Peer, PeerIdHash>::iterator;
  bool evict_oldest_unfinished();
  /// Ends an unfinished peer's input for a newcomer's sake (see the top).
  void evict(PeerEntry it);
  void forget_stale_opens();
  void remove(const PeerId& id);
  void forget_ended();
  void queue_close(const PeerId& id);

  Executor peer_executor_;
  std::shared_ptr<OutboundQueue> outbound_;
  PeerSessionRunner run_session_;
  std::shared_ptr<RelayPeerRoster> roster_;
  std::size_t max_peers_;
  std::unordered_map<PeerId, Peer, PeerIdHash> peers_;
  // The peers by their Open, oldest first, for eviction: those whose
  // message 1 has not been seen taken yet, and those whose message 1 has
  // (moved there as the first list is looked through). Entries of peers
  // gone or past their handshake are skipped and pruned.
  std::deque<std::pair<PeerId, std::uint64_t>> fresh_;
  std::deque<std::pair<PeerId, std::uint64_t>> opens_;
  std::deque<PeerId> owed_closes_;
  std::uint64_t next_serial_ = 0;
  bool limit_logged_ = false;
  std::shared_ptr<SpawnLane> starts_;
};

/// One phone's task: the session, a WARN "remote E2EE peer closed" {code}
/// when it ended in error, then the transport's close (result ignored);
/// the place goes with the task. A peer whose input is already over (the
/// relay closed it before the task started, and it sent nothing) gets its
/// Close without a session.
Task<void> run_relay_peer(PeerSessionRunner run_session, std::unique_ptr<RelayPeerTransport> transport,
                          RelayPeerPlace place);

}  // namespace dz::remote_relay
