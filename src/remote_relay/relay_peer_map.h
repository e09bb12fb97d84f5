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
// evicts a peer that has not finished its handshake: the one whose last
// step of it is oldest. The steps are its Open, its message 1 and 3
// arriving, its message 1's turn of the budget coming and its message 2
// sent, all on one clock, the link's order of reading them. Its input
// ends, the relay gets its Close at once, and its place is the newcomer's
// while its session winds down. Only when no such peer is left is the
// Open answered with a Close and starts nothing. Evictions are logged as
// counted summaries (platform/warning_summary.h), "remote relay peers
// evicted" {count}.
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
#include <chrono>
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
#include "platform/warning_summary.h"
#include "remote_relay/relay_connection_error.h"
#include "remote_relay/relay_peer_inbox.h"
#include "remote_relay/relay_peer_transport.h"
#include "remote_relay/remote_relay.h"

namespace dz::remote_relay {

struct PeerIdHash {
  std::size_t operator()(const PeerId& id) const noexcept;
};

/// The peer tasks of one link, shared by its map and the tasks: how many
/// live, and which ended or took a step of their handshake since the map
/// last looked. A task's place is held by a RelayPeerPlace.
class RelayPeerRoster {
 public:
  /// One peer's task: the peer's id and the serial of its Open.
  struct PeerTask {
    PeerId id;
    std::uint64_t serial;
  };
  struct News {
    std::vector<PeerTask> ended;    // oldest first
    std::vector<PeerTask> stepped;  // a session's handshake steps, in order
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
  /// The session took a step of its handshake (RelayPeerInbox's
  /// `on_session_step`).
  void stepped(const PeerId& id, std::uint64_t serial);
  /// The counter the peers' inboxes keep of those waiting for their turn.
  const std::shared_ptr<std::atomic<std::size_t>>& waiting_peers() const { return waiting_; }
  /// What happened since the last call.
  News take_news();

 private:
  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::size_t alive_ = 0;
  std::shared_ptr<std::atomic<std::size_t>> waiting_ = std::make_shared<std::atomic<std::size_t>>(0);
  News news_;
  std::atomic<bool> any_news_{false};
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
  /// most `max_peers` at once. Evictions are summed up over
  /// `eviction_summary`.
  RelayPeerMap(Executor peer_executor, std::shared_ptr<OutboundQueue> outbound, PeerSessionRunner run_session,
               std::size_t max_peers, std::chrono::milliseconds eviction_summary = kWarningSummaryWindow);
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
    // Its entry in unfinished_ (the number of its last handshake step), 0
    // while it has none.
    std::uint64_t listed = 0;
    // Payloads queued for it: its first two are its message 1 and 3.
    std::uint64_t payloads = 0;
  };
  // An unfinished peer's last step, numbered in the order the link saw it.
  struct Step {
    PeerId id;
    std::uint64_t serial;
    std::uint64_t number;
  };
  using PeerEntry = std::unordered_map<PeerId, Peer, PeerIdHash>::iterator;

  void open(const PeerId& id);
  /// Starts a peer session a few at a time (starts_).
  void start_session(Executor strand, Task<void> session);
  /// The peer took a step of its handshake: it goes to the back of the
  /// eviction order.
  void stepped(PeerEntry it);
  bool evict_oldest_unfinished();
  /// Ends an unfinished peer's input for a newcomer's sake (see the top).
  void evict(PeerEntry it);
  void forget_stale_steps();
  void remove(const PeerId& id);
  /// Takes in what the roster gathered: ended tasks and sessions' steps.
  void take_news();
  void queue_close(const PeerId& id);

  Executor peer_executor_;
  std::shared_ptr<OutboundQueue> outbound_;
  PeerSessionRunner run_session_;
  std::shared_ptr<RelayPeerRoster> roster_;
  std::size_t max_peers_;
  std::unordered_map<PeerId, Peer, PeerIdHash> peers_;
  // The unfinished peers by their last handshake step, oldest first, for
  // eviction: a step appends the peer anew, and entries that are not a
  // peer's latest (Peer::listed), or of peers gone or past their handshake,
  // are skipped and pruned. Each entry is looked at once, so an eviction
  // costs amortised O(1) however many Opens come at once.
  std::deque<Step> unfinished_;
  std::uint64_t next_step_ = 1;
  std::deque<PeerId> owed_closes_;
  std::uint64_t next_serial_ = 0;
  bool limit_logged_ = false;
  WarningSummary evictions_;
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
