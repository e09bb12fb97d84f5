// RelayPeerMap: the phones behind one relay link, by the relay's peer id.
//
// An Open for a new id starts a peer session (on a strand of its own) over
// a RelayPeerTransport; Data feeds that peer's input queue without ever
// waiting: a peer whose queue is full is dropped and the relay told with a
// Close; Data for an unknown id draws a Close; Close removes the peer. The
// link's own Close frames never wait either: with the outbound queue full
// they are dropped.
//
// Internal to remote_relay. Thread rule: owned and called by the link's
// reader alone; peers reach it only through the queues.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>

#include "remote_relay/relay_connection_error.h"
#include "remote_relay/relay_peer_transport.h"
#include "remote_relay/remote_relay.h"

namespace dz::remote_relay {

struct PeerIdHash {
  std::size_t operator()(const PeerId& id) const noexcept;
};

class RelayPeerMap {
 public:
  /// Peer sessions are spawned on strands of `peer_executor` (the
  /// runtime's executor, not a strand) and run `run_session`.
  RelayPeerMap(Executor peer_executor, std::shared_ptr<OutboundQueue> outbound, PeerSessionRunner run_session);
  /// Ends every peer's input.
  ~RelayPeerMap();
  RelayPeerMap(const RelayPeerMap&) = delete;
  RelayPeerMap& operator=(const RelayPeerMap&) = delete;

  /// One WebSocket message from the relay. A text message or a binary one
  /// that is not a relay frame is InvalidFrame, which ends the link.
  std::optional<RelayConnectionError> handle_message(bool text, std::span<const std::uint8_t> bytes);
  void handle_frame(relay::RelayFrame frame);

  std::size_t size() const { return peers_.size(); }

 private:
  void remove(const PeerId& id);
  void queue_close(const PeerId& id);

  Executor peer_executor_;
  std::shared_ptr<OutboundQueue> outbound_;
  PeerSessionRunner run_session_;
  std::unordered_map<PeerId, std::shared_ptr<InboundQueue>, PeerIdHash> peers_;
};

/// One phone's task: the session, a WARN "remote E2EE peer closed" {code}
/// when it ended in error, then the transport's close (result ignored).
Task<void> run_relay_peer(PeerSessionRunner run_session, std::unique_ptr<RelayPeerTransport> transport);

}  // namespace dz::remote_relay
