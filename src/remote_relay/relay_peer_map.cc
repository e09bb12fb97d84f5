#include "remote_relay/relay_peer_map.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <cstring>
#include <exception>
#include <utility>

#include "platform/log.h"

namespace dz::remote_relay {

namespace asio = boost::asio;

std::size_t PeerIdHash::operator()(const PeerId& id) const noexcept {
  // Relay-chosen ids; a plain fold of the two halves spreads them well
  // enough, and a hostile relay can only slow its own link.
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::memcpy(&a, id.data(), 8);
  std::memcpy(&b, id.data() + 8, 8);
  return static_cast<std::size_t>(a * 0x9E3779B97F4A7C15ull ^ b);
}

RelayPeerMap::RelayPeerMap(Executor peer_executor, std::shared_ptr<OutboundQueue> outbound,
                           PeerSessionRunner run_session)
    : peer_executor_(std::move(peer_executor)), outbound_(std::move(outbound)), run_session_(std::move(run_session)) {}

RelayPeerMap::~RelayPeerMap() {
  for (auto& [id, queue] : peers_) queue->close();
}

std::optional<RelayConnectionError> RelayPeerMap::handle_message(bool text, std::span<const std::uint8_t> bytes) {
  if (text) return RelayConnectionError::InvalidFrame;
  std::optional<relay::RelayFrame> frame = relay::decode_relay_frame(bytes);
  if (!frame) return RelayConnectionError::InvalidFrame;
  handle_frame(std::move(*frame));
  return std::nullopt;
}

void RelayPeerMap::handle_frame(relay::RelayFrame frame) {
  switch (frame.kind) {
    case relay::RelayFrameKind::Open: {
      // A repeated Open leaves the running session alone.
      if (peers_.contains(frame.peer_id)) return;
      auto inbound = std::make_shared<InboundQueue>(kInboundQueuePayloads);
      peers_.emplace(frame.peer_id, inbound);
      auto transport = std::make_unique<RelayPeerTransport>(std::move(inbound), outbound_, frame.peer_id);
      asio::co_spawn(asio::make_strand(peer_executor_), run_relay_peer(run_session_, std::move(transport)),
                     [](std::exception_ptr e) {
                       if (e) log::warn(log::kRemoteRelay, "remote E2EE peer task failed", {});
                     });
      return;
    }
    case relay::RelayFrameKind::Data: {
      auto it = peers_.find(frame.peer_id);
      if (it == peers_.end()) {
        queue_close(frame.peer_id);
        return;
      }
      // Never waits on a phone: a session that does not keep up loses its
      // connection, the link and the other phones go on.
      if (it->second->try_push(std::move(frame.payload)) != InboundQueue::Push::Queued) {
        remove(frame.peer_id);
        queue_close(frame.peer_id);
      }
      return;
    }
    case relay::RelayFrameKind::Close:
      remove(frame.peer_id);
      return;
  }
}

void RelayPeerMap::remove(const PeerId& id) {
  auto it = peers_.find(id);
  if (it == peers_.end()) return;
  // The session still reads what was queued, then sees the end.
  it->second->close();
  peers_.erase(it);
}

void RelayPeerMap::queue_close(const PeerId& id) {
  relay::RelayFrame close;
  close.kind = relay::RelayFrameKind::Close;
  close.peer_id = id;
  // Dropped when the queue is full: the link never waits on its peers.
  (void)outbound_->try_push(std::move(close));
}

Task<void> run_relay_peer(PeerSessionRunner run_session, std::unique_ptr<RelayPeerTransport> transport) {
  auto ended = co_await run_session(*transport);
  // An end before admission is counted by the session's own summary.
  if (!ended && !ended.error().before_admission()) {
    log::warn(log::kRemoteRelay, "remote E2EE peer closed",
              {log::field("code", peer_session_error_code(ended.error()))});
  }
  (void)co_await transport->close();
}

}  // namespace dz::remote_relay
