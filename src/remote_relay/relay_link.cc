// What both kinds of relay link share, compiled once.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>

#include "remote_relay/relay_link_impl.h"

namespace dz::remote_relay::link_detail {

bool is_orderly_end(const boost::system::error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof || ec == beast::http::error::end_of_stream ||
         ec == asio::ssl::error::stream_truncated;
}

void close_socket(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

void set_corked(tcp::socket& socket, bool corked) {
  const int on = corked ? 1 : 0;
  // A failure only costs the coalescing; the frames go out either way.
  (void)::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_CORK, &on, sizeof on);
}

Task<bool> connect_tcp(tcp::resolver& resolver, tcp::socket& socket, const RelayEndpoint& endpoint,
                       const SocketDeadline& deadline) {
  auto [rec, results] = co_await resolver.async_resolve(endpoint.host, endpoint.port, use_tuple);
  if (rec || deadline.fired()) co_return false;
  auto [cec, at] = co_await asio::async_connect(socket, results, use_tuple);
  (void)at;
  if (cec || deadline.fired()) co_return false;
  // Every frame is a phone's message or its end, most of them small: with
  // Nagle's algorithm a frame written while an earlier one is still
  // unacknowledged waits for that acknowledgement (which the relay may
  // delay by tens of milliseconds), so under a burst of Close frames an
  // admitted phone's replies waited behind them for round trips. The link
  // writes each frame once it is whole, so nothing is gained by holding it.
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  co_return true;
}

RelayConnectionError connect_failed(SocketDeadline& deadline) {
  deadline.disarm();
  return deadline.fired() ? RelayConnectionError::ConnectTimeout : RelayConnectionError::ConnectFailed;
}

}  // namespace dz::remote_relay::link_detail
