#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <algorithm>
#include <optional>
#include <utility>

#include "e2ee_peer/peer_session.h"
#include "platform/log.h"
#include "remote_relay/relay_backoff.h"
#include "remote_relay/relay_deadline.h"
#include "remote_relay/relay_endpoint.h"
#include "remote_relay/relay_peer_map.h"
#include "remote_relay/remote_relay.h"

namespace dz::remote_relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

using PlainSocket = websocket::stream<beast::tcp_stream>;
using TlsSocket = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// The largest message a relay may send: one Data frame carrying the largest
// sealed message. Anything longer is refused from its frame header, before
// it is buffered, and ends the link as an invalid frame.
constexpr std::size_t kMessageLimit = relay::kRelayFrameHeaderBytes + relay::kMaxRelayPayloadBytes;
// A read buffer grown by a large message is given back once consumed.
constexpr std::size_t kKeptReadBuffer = 16 * 1024;

// How a connection ended: nullopt is the relay closing in order.
using LinkEnd = std::optional<RelayConnectionError>;

bool is_orderly_end(const boost::system::error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof || ec == beast::http::error::end_of_stream ||
         ec == ssl::error::stream_truncated;
}

void close_socket(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// One live link: the socket, the queue every peer writes to, the peer map,
// and the first reason to end. The reader, the writer and the pinger share
// it on the link's strand.
template <class Ws>
struct Link {
  Link(Ws& socket, Executor peer_executor, const PeerSessionRunner& run_session, Executor ex)
      : ws(socket),
        outbound(std::make_shared<OutboundQueue>(kOutboundQueueFrames)),
        peers(std::move(peer_executor), outbound, run_session),
        write_deadline(ex, [this] { close_socket(beast::get_lowest_layer(ws).socket()); }),
        ping_timer(ex) {}

  // The first reason wins; the socket is closed so that every pending
  // operation of the others completes.
  void finish(LinkEnd why) {
    if (ended) return;
    ended = true;
    end = why;
    outbound->close();
    ping_timer.cancel();
    close_socket(beast::get_lowest_layer(ws).socket());
  }

  Ws& ws;
  std::shared_ptr<OutboundQueue> outbound;
  RelayPeerMap peers;
  SocketDeadline write_deadline;
  asio::steady_timer ping_timer;
  beast::flat_buffer buffer;
  Clock::time_point last_received = Clock::now();
  bool ping_due = false;
  bool ended = false;
  LinkEnd end;
};

// One message out, sent and flushed within the write deadline.
template <class Ws, class Write>
Task<LinkEnd> write_with_deadline(Link<Ws>& link, Write write) {
  link.write_deadline.arm(kWriteTimeout);
  boost::system::error_code ec = co_await write();
  link.write_deadline.disarm();
  if (link.write_deadline.fired()) co_return RelayConnectionError::TransportTimeout;
  if (ec) co_return RelayConnectionError::TransportFailed;
  co_return std::nullopt;
}

template <class Ws>
Task<void> read_relay(Link<Ws>& link) {
  for (;;) {
    auto [ec, n] = co_await link.ws.async_read(link.buffer, use_tuple);
    (void)n;
    if (link.ended) co_return;
    if (ec) {
      if (is_orderly_end(ec)) {
        link.finish(std::nullopt);
      } else if (ec == websocket::error::message_too_big) {
        link.finish(RelayConnectionError::InvalidFrame);
      } else {
        link.finish(RelayConnectionError::TransportFailed);
      }
      co_return;
    }
    link.last_received = Clock::now();
    auto data = link.buffer.data();
    std::optional<RelayConnectionError> refused = link.peers.handle_message(
        link.ws.got_text(), std::span(static_cast<const std::uint8_t*>(data.data()), data.size()));
    link.buffer.consume(link.buffer.size());
    if (link.buffer.capacity() > kKeptReadBuffer) link.buffer.shrink_to_fit();
    if (refused) {
      link.finish(*refused);
      co_return;
    }
  }
}

template <class Ws>
Task<void> write_relay(Link<Ws>& link) {
  std::vector<std::uint8_t> bytes;
  while (!link.ended) {
    if (link.ping_due) {
      link.ping_due = false;
      LinkEnd failed = co_await write_with_deadline(link, [&]() -> Task<boost::system::error_code> {
        auto [ec] = co_await link.ws.async_ping({}, use_tuple);
        co_return ec;
      });
      if (failed) link.finish(failed);
      continue;
    }
    std::optional<relay::RelayFrame> frame = link.outbound->try_pop();
    if (!frame) {
      if (link.outbound->closed()) break;
      if (!co_await link.outbound->wait_for_items()) break;
      continue;
    }
    bytes = relay::encode_relay_frame(*frame);
    LinkEnd failed = co_await write_with_deadline(link, [&]() -> Task<boost::system::error_code> {
      auto [ec, written] = co_await link.ws.async_write(asio::buffer(bytes), use_tuple);
      (void)written;
      co_return ec;
    });
    if (failed) link.finish(failed);
  }
  // The queue is never closed while the link runs: if it were, the link
  // would end as closed.
  link.finish(std::nullopt);
}

// A ping at once and then every interval (a tick delayed by a busy writer
// is not repeated), and the idle check before each.
template <class Ws>
Task<void> ping_relay(Link<Ws>& link) {
  while (!link.ended) {
    if (Clock::now() - link.last_received > kIdleLimit) {
      link.finish(RelayConnectionError::IdleTimeout);
      co_return;
    }
    link.ping_due = true;
    link.outbound->wake_consumer();
    link.ping_timer.expires_after(kPingInterval);
    auto [ec] = co_await link.ping_timer.async_wait(use_tuple);
    if (ec) co_return;
  }
}

template <class Ws>
Task<LinkEnd> run_link(Ws& ws, Executor peer_executor, const PeerSessionRunner& run_session) {
  using namespace asio::experimental::awaitable_operators;
  Executor ex = co_await asio::this_coro::executor;
  Link<Ws> link(ws, std::move(peer_executor), run_session, ex);
  // Pings and pongs from the relay count as traffic.
  ws.control_callback([&link](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::close) link.last_received = Clock::now();
  });
  // Each ends by itself once finish() ran (the socket closed, the queue
  // closed, the timer cancelled), so none is cancelled from outside.
  co_await (read_relay(link) && write_relay(link) && ping_relay(link));
  ws.control_callback();
  co_return link.end;
}

// Only our deadlines apply: Beast's own timeouts and pings are off.
template <class Ws>
void prepare_socket(Ws& ws, std::string authorization) {
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(),
                                                false});
  ws.read_message_max(kMessageLimit);
  ws.auto_fragment(false);
  ws.binary(true);
  ws.set_option(websocket::stream_base::decorator(
      [value = std::move(authorization)](websocket::request_type& request) {
        request.set(beast::http::field::authorization, value);
      }));
}

struct ConnectWatch {
  bool armed = true;
  bool fired = false;
};

// Resolve, TCP, TLS (for wss) and the WebSocket handshake, all under one
// deadline; then the link until it ends.
Task<LinkEnd> connect_and_run(relay::RelaySettings& settings, Executor peer_executor,
                              const PeerSessionRunner& run_session) {
  auto endpoint = parse_relay_endpoint(settings.desktop_endpoint());
  if (!endpoint) co_return endpoint.error();
  auto authorization = relay_authorization(settings.secret());
  if (!authorization) co_return authorization.error();

  Executor ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  std::optional<ssl::context> tls;
  std::optional<PlainSocket> plain;
  std::optional<TlsSocket> secure;
  tcp::socket* raw = nullptr;
  if (endpoint->tls) {
    tls.emplace(ssl::context::tls_client);
    boost::system::error_code ec;
    // The system's trusted roots (SSL_CERT_FILE / SSL_CERT_DIR honoured).
    tls->set_default_verify_paths(ec);
    if (ec) co_return RelayConnectionError::ConnectFailed;
    tls->set_verify_mode(ssl::verify_peer);
    secure.emplace(ex, *tls);
    raw = &beast::get_lowest_layer(*secure).socket();
  } else {
    plain.emplace(ex);
    raw = &beast::get_lowest_layer(*plain).socket();
  }

  SocketDeadline deadline(ex, [&resolver, raw] {
    resolver.cancel();
    close_socket(*raw);
  });
  deadline.arm(kConnectTimeout);
  auto failed = [&]() -> LinkEnd {
    deadline.disarm();
    return deadline.fired() ? RelayConnectionError::ConnectTimeout : RelayConnectionError::ConnectFailed;
  };

  auto [rec, results] = co_await resolver.async_resolve(endpoint->host, endpoint->port, use_tuple);
  if (rec || deadline.fired()) co_return failed();
  auto [cec, at] = co_await asio::async_connect(*raw, results, use_tuple);
  (void)at;
  if (cec || deadline.fired()) co_return failed();

  boost::system::error_code hec;
  if (secure) {
    auto& stream = secure->next_layer();
    boost::system::error_code parse_ec;
    (void)asio::ip::make_address(endpoint->host, parse_ec);
    // SNI for a host name (never for an address literal), and the name or
    // address checked against the certificate.
    if (parse_ec && !SSL_set_tlsext_host_name(stream.native_handle(), endpoint->host.c_str())) co_return failed();
    stream.set_verify_callback(ssl::host_name_verification(endpoint->host));
    auto [tec] = co_await stream.async_handshake(ssl::stream_base::client, use_tuple);
    if (tec || deadline.fired()) co_return failed();
    prepare_socket(*secure, std::move(*authorization));
    std::tie(hec) = co_await secure->async_handshake(endpoint->host_header, endpoint->target, use_tuple);
  } else {
    prepare_socket(*plain, std::move(*authorization));
    std::tie(hec) = co_await plain->async_handshake(endpoint->host_header, endpoint->target, use_tuple);
  }
  if (hec || deadline.fired()) co_return failed();
  deadline.disarm();

  settings.set_connected(true);
  log::info(log::kRemoteRelay, "remote opaque relay connected");
  if (secure) co_return co_await run_link(*secure, std::move(peer_executor), run_session);
  co_return co_await run_link(*plain, std::move(peer_executor), run_session);
}

Task<void> client_loop(std::shared_ptr<relay::RelaySettings> settings, Executor peer_executor,
                       PeerSessionRunner run_session) {
  RelayBackoff backoff;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    LinkEnd end = co_await connect_and_run(*settings, peer_executor, run_session);
    if (settings->connected()) backoff.reset();
    if (end) {
      log::warn(log::kRemoteRelay, "remote relay connection failed",
                {log::field("code", relay_connection_error_code(*end))});
    } else {
      log::warn(log::kRemoteRelay, "remote relay connection closed");
    }
    settings->set_connected(false);
    pause.expires_after(backoff.next());
    auto [ec] = co_await pause.async_wait(use_tuple);
    if (ec) co_return;
  }
}

}  // namespace

Task<void> run_relay_client(std::shared_ptr<relay::RelaySettings> settings, PeerSessionRunner run_session) {
  // The link runs on a strand of its own; peers get their own strands of
  // the caller's executor, so no phone waits on another or on the link.
  Executor ex = co_await asio::this_coro::executor;
  co_await asio::co_spawn(asio::make_strand(ex), client_loop(std::move(settings), ex, std::move(run_session)),
                          asio::use_awaitable);
}

Task<void> run_remote_relay(AppState state, std::shared_ptr<relay::RelaySettings> settings) {
  PeerSessionRunner run_session = [state = std::move(state)](PeerTransport& transport) {
    return run_e2ee_peer_session(clone_app_state(state), transport);
  };
  co_await run_relay_client(std::move(settings), std::move(run_session));
}

}  // namespace dz::remote_relay
