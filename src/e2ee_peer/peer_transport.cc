/*
 * Error names, the default answers of a transport that cannot tell whether its far end has left,
 * and leaves_before(), which turns has_left() and until_leaving() into one wait with a deadline.
 */
#include "e2ee_peer/peer_transport.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <tuple>
#include <variant>

#include "platform/use_tuple.h"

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

bool PeerTransport::has_left() { return false; }

std::function<bool()> PeerTransport::leaving_probe() { return {}; }

Task<bool> PeerTransport::until_leaving() {
  namespace asio = boost::asio;
  // This expiry never comes, so the wait ends through cancellation, as when the timer in
  // leaves_before() wins the race.
  asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
  (void)co_await never.async_wait(use_tuple);
  co_return false;
}

Task<bool> PeerTransport::leaves_before(std::chrono::steady_clock::time_point deadline) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  // Asked before the deadline is looked at, so a far end already gone gives true even when the
  // deadline has passed.
  if (has_left()) co_return true;
  if (deadline <= std::chrono::steady_clock::now()) co_return false;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  // Whichever wait ends first cancels the other. Index 0 is the timer; index 1 may still hold
  // false from a cancelled wait, hence both tests below.
  std::variant<std::tuple<boost::system::error_code>, bool> first =
      co_await (timer.async_wait(use_tuple) || until_leaving());
  co_return first.index() == 1 && std::get<1>(first);
}

}  // namespace dz
