#include "remote_relay/relay_peer_transport.h"

#include <utility>

namespace dz::remote_relay {

Task<Result<void, PeerTransportError>> RelayPeerTransport::send_frame(std::vector<std::uint8_t> bytes) {
  if (bytes.empty() || bytes.size() > relay::kMaxRelayPayloadBytes) co_return fail(PeerTransportError::Failed);
  relay::RelayFrame frame;
  frame.kind = relay::RelayFrameKind::Data;
  frame.peer_id = id_;
  frame.payload = std::move(bytes);
  if (!co_await outbound_->push(std::move(frame))) co_return fail(PeerTransportError::Closed);
  co_return Result<void, PeerTransportError>{};
}

Task<Result<void, PeerTransportError>> RelayPeerTransport::close() {
  if (closed_) co_return Result<void, PeerTransportError>{};
  closed_ = true;
  relay::RelayFrame frame;
  frame.kind = relay::RelayFrameKind::Close;
  frame.peer_id = id_;
  if (!co_await outbound_->push(std::move(frame))) co_return fail(PeerTransportError::Closed);
  co_return Result<void, PeerTransportError>{};
}

Task<Result<std::optional<std::vector<std::uint8_t>>, PeerTransportError>> RelayPeerTransport::next_frame() {
  co_return co_await inbound_->pop();
}

}  // namespace dz::remote_relay
