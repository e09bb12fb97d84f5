#include "remote_relay/relay_peer_transport.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>
#include <variant>

namespace dz::remote_relay {

namespace asio = boost::asio;

Task<Result<void, PeerTransportError>> RelayPeerTransport::send_frame(std::vector<std::uint8_t> bytes) {
  if (bytes.empty() || bytes.size() > relay::kMaxRelayPayloadBytes) co_return fail(PeerTransportError::Failed);
  // The relay has been told the peer is gone: nothing more goes to it.
  if (inbound_->close_taken()) co_return fail(PeerTransportError::Closed);
  // Told before the frame is queued, so the link knows of the answer by
  // the time the phone can have read it.
  inbound_->answered();
  relay::RelayFrame frame;
  frame.kind = relay::RelayFrameKind::Data;
  frame.peer_id = id_;
  frame.payload = std::move(bytes);
  if (!co_await outbound_->push(std::move(frame))) co_return fail(PeerTransportError::Closed);
  co_return Result<void, PeerTransportError>{};
}

Task<Result<void, PeerTransportError>> RelayPeerTransport::close() {
  if (!inbound_->take_close()) co_return Result<void, PeerTransportError>{};
  relay::RelayFrame frame;
  frame.kind = relay::RelayFrameKind::Close;
  frame.peer_id = id_;
  if (!co_await outbound_->push(std::move(frame))) co_return fail(PeerTransportError::Closed);
  co_return Result<void, PeerTransportError>{};
}

Task<Result<std::optional<std::vector<std::uint8_t>>, PeerTransportError>> RelayPeerTransport::next_frame() {
  co_return co_await inbound_->pop();
}

Task<bool> RelayPeerTransport::until_leaving() {
  // A payload that arrives meanwhile rings the same bell as the close; it
  // stays queued for next_frame(), and the wait goes on.
  for (;;) {
    if (inbound_->closed()) co_return true;
    const bool rang = co_await inbound_->wait_for_items();
    // Cancelled: no more looking.
    if (!rang) co_return inbound_->closed();
  }
}

}  // namespace dz::remote_relay
