// What both kinds of relay link share, compiled once.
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

Task<bool> connect_tcp(tcp::resolver& resolver, tcp::socket& socket, const RelayEndpoint& endpoint,
                       const SocketDeadline& deadline) {
  auto [rec, results] = co_await resolver.async_resolve(endpoint.host, endpoint.port, use_tuple);
  if (rec || deadline.fired()) co_return false;
  auto [cec, at] = co_await asio::async_connect(socket, results, use_tuple);
  (void)at;
  co_return !cec && !deadline.fired();
}

RelayConnectionError connect_failed(SocketDeadline& deadline) {
  deadline.disarm();
  return deadline.fired() ? RelayConnectionError::ConnectTimeout : RelayConnectionError::ConnectFailed;
}

}  // namespace dz::remote_relay::link_detail
