#include "e2ee_peer/peer_transport.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace dz {

std::string_view peer_transport_error_code(PeerTransportError error) {
  switch (error) {
    case PeerTransportError::BinaryFramesRequired: return "binary_frames_required";
    case PeerTransportError::Closed: return "connection_closed";
    case PeerTransportError::Failed: return "peer_transport_failed";
  }
  return "peer_transport_failed";
}

void PeerTransport::waiting_for_turn(bool) {}

Task<bool> PeerTransport::leaves_before(std::chrono::steady_clock::time_point deadline) {
  namespace asio = boost::asio;
  if (deadline <= std::chrono::steady_clock::now()) co_return false;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return false;
}

}  // namespace dz
