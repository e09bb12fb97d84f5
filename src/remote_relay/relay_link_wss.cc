// The WebSocket link over TLS (wss://).
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "remote_relay/relay_link_impl.h"

namespace dz::remote_relay {

using namespace link_detail;
namespace ssl = asio::ssl;

// Brings up three layers in order, TCP, then TLS, then the WebSocket upgrade, under one connect
// timeout, and runs the link over the result. A failure at one layer ends the attempt before the
// next begins.
Task<LinkEnd> run_wss_link(LinkRequest request) {
  Executor ex = co_await asio::this_coro::executor;
  ssl::context tls(ssl::context::tls_client);
  boost::system::error_code ec;
  // The system's trusted roots (SSL_CERT_FILE / SSL_CERT_DIR honoured).
  tls.set_default_verify_paths(ec);
  // No deadline exists yet, so the error is returned directly rather than through connect_failed.
  if (ec) co_return RelayConnectionError::ConnectFailed;
  tls.set_verify_mode(ssl::verify_peer);
  tcp::resolver resolver(ex);
  websocket::stream<beast::ssl_stream<tcp::socket>> ws(ex, tls);
  tcp::socket& raw = beast::get_lowest_layer(ws);
  SocketDeadline deadline(ex, [&resolver, &raw] {
    resolver.cancel();
    close_socket(raw);
  });
  deadline.arm(request.timers.connect_timeout);
  const RelayEndpoint& endpoint = request.endpoint;
  if (!co_await connect_tcp(resolver, raw, endpoint, deadline)) co_return connect_failed(deadline);

  auto& stream = ws.next_layer();
  boost::system::error_code parse_ec;
  (void)asio::ip::make_address(endpoint.host, parse_ec);
  // SNI for a host name (never for an address literal), and the name or
  // address checked against the certificate.
  if (parse_ec && !SSL_set_tlsext_host_name(stream.native_handle(), endpoint.host.c_str())) {
    co_return connect_failed(deadline);
  }
  // Set before the handshake, which calls it: verify_peer alone would accept a valid certificate
  // issued for another host.
  stream.set_verify_callback(ssl::host_name_verification(endpoint.host));
  auto [tec] = co_await stream.async_handshake(ssl::stream_base::client, use_tuple);
  if (tec || deadline.fired()) co_return connect_failed(deadline);
  // The authorization is handed over only once the certificate has passed, and before the upgrade
  // request goes out.
  prepare_socket(ws, std::move(request.authorization));
  auto [hec] = co_await ws.async_handshake(endpoint.host_header, endpoint.target, use_tuple);
  if (hec || deadline.fired()) co_return connect_failed(deadline);
  // Left armed, the connect timeout would close a link already running.
  deadline.disarm();
  co_return co_await run_link(ws, request);
}

}  // namespace dz::remote_relay
