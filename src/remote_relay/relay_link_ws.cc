// The plain WebSocket link (ws://, a loopback relay only).

#include "remote_relay/relay_link_impl.h"

namespace dz::remote_relay {

using namespace link_detail;

// Resolves, connects and upgrades under one connect timeout, then hands the open socket to
// run_link, whose result becomes this link's end. The request is taken by value so that it lives
// across the suspensions.
Task<LinkEnd> run_ws_link(LinkRequest request) {
  Executor ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  websocket::stream<tcp::socket> ws(ex);
  tcp::socket& raw = ws.next_layer();
  SocketDeadline deadline(ex, [&resolver, &raw] {
    resolver.cancel();
    close_socket(raw);
  });
  deadline.arm(request.timers.connect_timeout);
  if (!co_await connect_tcp(resolver, raw, request.endpoint, deadline)) co_return connect_failed(deadline);
  prepare_socket(ws, std::move(request.authorization));
  auto [ec] = co_await ws.async_handshake(request.endpoint.host_header, request.endpoint.target, use_tuple);
  // Both are checked: the deadline can fire just as the handshake succeeds, leaving a closed
  // socket without an error.
  if (ec || deadline.fired()) co_return connect_failed(deadline);
  deadline.disarm();
  co_return co_await run_link(ws, request);
}

}  // namespace dz::remote_relay
