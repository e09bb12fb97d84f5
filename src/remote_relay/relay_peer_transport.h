// RelayPeerTransport: the PeerTransport of one phone behind the relay. Its
// input is the peer's own bounded queue, fed by the relay link; its output
// goes through the link's outbound queue, shared by every peer.
//
// Internal to remote_relay (the queues carry Asio types).
//
// Thread rule: the peer session calls it from its strand; the queues are
// the only state it shares with the link.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "e2ee_peer/peer_transport.h"
#include "remote_relay/relay_outbound.h"
#include "remote_relay/relay_peer_inbox.h"
#include "secure_channel/relay_frame.h"

namespace dz::remote_relay {

using PeerId = std::array<std::uint8_t, 16>;
using OutboundQueue = RelayOutbound;

class RelayPeerTransport final : public PeerTransport {
 public:
  RelayPeerTransport(std::shared_ptr<RelayPeerInbox> inbound, std::shared_ptr<OutboundQueue> outbound, PeerId id)
      : inbound_(std::move(inbound)), outbound_(std::move(outbound)), id_(id) {}
  /// Closes the inbound queue: the link's next Data frame for this peer
  /// finds it gone and answers the relay with a Close.
  ~RelayPeerTransport() override { inbound_->close(); }
  RelayPeerTransport(const RelayPeerTransport&) = delete;
  RelayPeerTransport& operator=(const RelayPeerTransport&) = delete;

  /// Failed for an empty payload or one over the largest sealed message
  /// (nothing is sent); waits for room on the outbound queue; Closed once
  /// the link has ended or the peer's Close has gone (the link closed it).
  Task<Result<void, PeerTransportError>> send_frame(std::vector<std::uint8_t> bytes) override;
  /// One Close frame at most, however often it is called and whether the
  /// link sent it already (an evicted or overflowing peer); Closed once the
  /// link has ended.
  Task<Result<void, PeerTransportError>> close() override;
  /// The next payload, or nullopt once the link removed the peer (or
  /// ended) and the queued payloads are consumed. Never fails.
  Task<Result<std::optional<std::vector<std::uint8_t>>, PeerTransportError>> next_frame() override;
  /// The link removed the peer and nothing it sent is left to read: the
  /// next next_frame() is the end.
  bool input_over() const { return inbound_->drained(); }
  /// Leaving: the link has closed the peer's input (the relay closed it,
  /// or the link evicted it).
  bool has_left() override { return inbound_->closed(); }
  /// The same look, from any thread: the inbox is shared and locked.
  std::function<bool()> leaving_probe() override {
    return [inbox = inbound_] { return inbox->closed(); };
  }
  Task<bool> until_leaving() override;
  /// Counted apart from the link's places while it waits (RelayPeerInbox).
  void waiting_for_turn(bool waiting) override { inbound_->set_waiting_for_turn(waiting); }

 private:
  std::shared_ptr<RelayPeerInbox> inbound_;
  std::shared_ptr<OutboundQueue> outbound_;
  PeerId id_;
};

}  // namespace dz::remote_relay
