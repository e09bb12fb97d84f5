#include "e2ee_probe/probe_session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <variant>

#include "platform/random.h"
#include "platform/use_tuple.h"
#include "remote_relay/relay_endpoint.h"
#include "secure_channel/base64url.h"

namespace dz::probe {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;

// The WebSocket client connection, over plain TCP ("ws") or TLS ("wss"):
// the operations below are all the probe needs of either.
struct ProbeSession::Socket {
  explicit Socket(const Executor& ex) : timer(ex) {}
  virtual ~Socket() = default;

  virtual Task<ErrorCode> handshake(std::string host_header, std::string target) = 0;
  virtual Task<std::tuple<ErrorCode, std::size_t>> read() = 0;
  virtual Task<std::tuple<ErrorCode, std::size_t>> write(asio::const_buffer bytes) = 0;
  virtual bool got_text() const = 0;
  /// Called for every ping and pong that a read meets (none ends the read).
  virtual void watch_control(std::function<void(websocket::frame_type)> seen) = 0;
  /// Writes `bytes` beneath the WebSocket layer (through TLS for "wss"),
  /// then closes the TCP connection without reading anything more.
  virtual Task<ErrorCode> write_raw_and_drop(asio::const_buffer bytes) = 0;
  /// Closes the TCP connection under a read in progress, which then ends
  /// at once whatever it was doing (a pong it was writing included).
  virtual void cut() = 0;

  beast::flat_buffer buffer;
  // The watch over the read in progress: pings and pongs seen by the
  // WebSocket layer either restart the silence deadline (a message is
  // awaited) or end the wait at once (a close is awaited).
  asio::steady_timer timer;
  Clock::time_point deadline;
  // A limit on the whole wait, which nothing restarts.
  Clock::time_point hard_deadline = Clock::time_point::max();
  bool restart_on_control = true;
  bool control_seen = false;
};

ProbeSession::ProbeSession(std::unique_ptr<Socket> socket, E2eeSession session, PairedPeer desktop)
    : socket_(std::move(socket)), session_(std::move(session)), desktop_(std::move(desktop)) {}
ProbeSession::ProbeSession(ProbeSession&&) noexcept = default;
ProbeSession& ProbeSession::operator=(ProbeSession&&) noexcept = default;
ProbeSession::~ProbeSession() = default;

namespace {

template <class Stream>
struct WebSocketOver final : ProbeSession::Socket {
  explicit WebSocketOver(tcp::socket socket) : Socket(socket.get_executor()), ws(std::move(socket)) {}
  // The TLS context is kept beside the stream that uses it.
  WebSocketOver(tcp::socket socket, std::unique_ptr<ssl::context> context)
      : Socket(socket.get_executor()), tls(std::move(context)), ws(std::move(socket), *tls) {}

  Task<ErrorCode> handshake(std::string host_header, std::string target) override {
    auto [ec] = co_await ws.async_handshake(host_header, target, use_tuple);
    if (!ec) ws.binary(true);
    co_return ec;
  }
  Task<std::tuple<ErrorCode, std::size_t>> read() override { co_return co_await ws.async_read(buffer, use_tuple); }
  Task<std::tuple<ErrorCode, std::size_t>> write(asio::const_buffer bytes) override {
    co_return co_await ws.async_write(bytes, use_tuple);
  }
  bool got_text() const override { return ws.got_text(); }
  void watch_control(std::function<void(websocket::frame_type)> seen) override {
    if (!seen) {
      ws.control_callback();
      return;
    }
    ws.control_callback([seen = std::move(seen)](websocket::frame_type kind, beast::string_view) { seen(kind); });
  }
  Task<ErrorCode> write_raw_and_drop(asio::const_buffer bytes) override {
    auto [ec, n] = co_await asio::async_write(ws.next_layer(), bytes, use_tuple);
    (void)n;
    cut();
    co_return ec;
  }
  void cut() override {
    tcp::socket& socket = beast::get_lowest_layer(ws);
    ErrorCode ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    // Bytes that arrived and were never read would make the close answer
    // with a reset, which can discard what the desktop has not read yet
    // (the Close just written): what is there is read and dropped first,
    // without waiting for more, and at most 1 MiB of it, so that a
    // desktop that keeps sending cannot hold the phone here.
    std::array<std::uint8_t, 16 * 1024> sink;
    for (int i = 0; i < 64 && !ec && socket.available(ec) > 0; ++i) (void)socket.read_some(asio::buffer(sink), ec);
    socket.close(ec);
  }

  std::unique_ptr<ssl::context> tls;
  websocket::stream<Stream> ws;
};

using PlainSocket = WebSocketOver<tcp::socket>;
using TlsSocket = WebSocketOver<beast::ssl_stream<tcp::socket>>;

AnyError client_error(const ErrorCode& ec) {
  return AnyError(ec.message(), "WebSocket(" + debug_quote(ec.message()) + ")");
}

// A close frame, or the connection's end; over TLS, a peer that cuts the
// connection without ending TLS first has ended it too.
bool is_end_of_connection(const ErrorCode& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof || ec == beast::http::error::end_of_stream ||
         ec == ssl::error::stream_truncated;
}

// Completes when the watched read should give up: the deadline passed, or
// a ping or pong arrived while a close is awaited.
// A wait given up is given up for good: the connection is cut under the
// read. Cancelling the read alone is not enough, since a read that is
// writing a pong when the cancellation comes takes no notice of it and
// would wait on for the next frame.
// The read and the deadline can complete in the same turn (a message that
// lands as the deadline passes, which a busy machine makes common): the
// read that won is then the caller's, and the connection stays, so the cut
// is made only while the read has not won.
Task<void> watch_read(ProbeSession::Socket& s) {
  for (;;) {
    if (!s.restart_on_control && s.control_seen) break;
    const Clock::time_point until = std::min(s.deadline, s.hard_deadline);
    if (Clock::now() >= until) break;
    s.timer.expires_at(until);
    co_await s.timer.async_wait(use_tuple);
  }
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return;
  s.cut();
}

struct ReadOutcome {
  enum class Kind { Binary, Text, Closed, Error, TimedOut, HardDeadline, Control } kind;
  std::vector<std::uint8_t> bytes;
  ErrorCode ec;
};

// One read of the next data message under the watch described above.
Task<ReadOutcome> watched_read(ProbeSession::Socket& s, std::chrono::milliseconds limit, bool restart_on_control) {
  using namespace asio::experimental::awaitable_operators;
  s.deadline = Clock::now() + limit;
  s.restart_on_control = restart_on_control;
  s.control_seen = false;
  s.watch_control([&s, limit](websocket::frame_type kind) {
    if (kind == websocket::frame_type::close) return;
    s.control_seen = true;
    if (s.restart_on_control) s.deadline = Clock::now() + limit;
    s.timer.cancel();
  });
  std::variant<std::tuple<ErrorCode, std::size_t>, std::monostate> first = co_await (s.read() || watch_read(s));
  s.watch_control(nullptr);
  if (first.index() == 1) {
    ReadOutcome::Kind kind = ReadOutcome::Kind::TimedOut;
    if (s.control_seen && !restart_on_control) {
      kind = ReadOutcome::Kind::Control;
    } else if (Clock::now() >= s.hard_deadline) {
      kind = ReadOutcome::Kind::HardDeadline;
    }
    co_return ReadOutcome{kind, {}, {}};
  }
  auto [ec, n] = std::get<0>(first);
  (void)n;
  if (ec) {
    co_return ReadOutcome{is_end_of_connection(ec) ? ReadOutcome::Kind::Closed : ReadOutcome::Kind::Error, {}, ec};
  }
  ReadOutcome out{s.got_text() ? ReadOutcome::Kind::Text : ReadOutcome::Kind::Binary, {}, {}};
  auto data = s.buffer.data();
  const auto* p = static_cast<const std::uint8_t*>(data.data());
  out.bytes.assign(p, p + data.size());
  s.buffer.consume(s.buffer.size());
  co_return out;
}

// What an awaited message amounts to: its bytes, or the failure.
Result<std::vector<std::uint8_t>, AnyError> binary_frame(ReadOutcome r) {
  switch (r.kind) {
    case ReadOutcome::Kind::Binary:
      return std::move(r.bytes);
    case ReadOutcome::Kind::Text:
      return fail(AnyError::message("E2EE endpoint returned a text frame"));
    case ReadOutcome::Kind::Closed:
      return fail(AnyError::message("websocket closed"));
    case ReadOutcome::Kind::Error:
      return fail(client_error(r.ec));
    case ReadOutcome::Kind::TimedOut:
    case ReadOutcome::Kind::HardDeadline:
    case ReadOutcome::Kind::Control:
      break;
  }
  return fail(AnyError::message("websocket response timed out"));
}

Task<Result<void, AnyError>> send_binary(ProbeSession::Socket& s, std::span<const std::uint8_t> bytes) {
  auto [ec, n] = co_await s.write(asio::buffer(bytes.data(), bytes.size()));
  (void)n;
  if (ec) co_return fail(client_error(ec));
  co_return Result<void, AnyError>{};
}

// Opens the TLS session of a "wss" URL over a connected socket: the
// server's certificate must chain to a root the system trusts (the
// environment's SSL_CERT_FILE and SSL_CERT_DIR name others, as for every
// OpenSSL client) and name `host`.
Task<Result<std::unique_ptr<TlsSocket>, AnyError>> open_tls(tcp::socket socket, const std::string& host) {
  auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
  ErrorCode ec;
  context->set_default_verify_paths(ec);
  if (ec) co_return fail(client_error(ec));
  context->set_verify_mode(ssl::verify_peer);
  auto secure = std::make_unique<TlsSocket>(std::move(socket), std::move(context));
  auto& stream = secure->ws.next_layer();
  ErrorCode not_an_address;
  (void)asio::ip::make_address(host, not_an_address);
  // SNI for a host name, never for an address literal.
  if (not_an_address && !SSL_set_tlsext_host_name(stream.native_handle(), host.c_str())) {
    co_return fail(AnyError::message("the pairing offer relay URL's host name cannot be sent over TLS"));
  }
  stream.set_verify_callback(ssl::host_name_verification(host));
  auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, use_tuple);
  if (hec) co_return fail(client_error(hec));
  co_return std::move(secure);
}

}  // namespace

PairingClientHello client_hello_with_ticket(std::string device_name, std::string ticket) {
  PairingClientHello hello;
  hello.protocol = std::string(control::E2EE_PROTOCOL);
  hello.device_name = std::move(device_name);
  hello.one_time_ticket = std::move(ticket);
  return hello;
}

PairingClientHello probe_resume_client_hello(std::string_view credential) {
  PairingClientHello hello;
  hello.protocol = std::string(control::E2EE_PROTOCOL);
  hello.device_name = std::string(kProbeDeviceName);
  hello.resume_credential = std::string(credential);
  return hello;
}

Result<std::vector<std::uint8_t>, AnyError> pinned_desktop_key(std::string_view desktop_static_key) {
  auto key = base64url_decode(desktop_static_key);
  if (!key) return fail(AnyError::from(E2eeError(E2eeErrc::RemoteIdentityMismatch)));
  return std::move(*key);
}

Task<Result<ProbeSession, AnyError>> connect_probe_session(std::string_view relay_url, std::string_view route_id,
                                                          std::span<const std::uint8_t> pinned_key,
                                                          const PairingClientHello& hello,
                                                          const StaticKeypair& phone_key) {
  if (relay_url.find_first_of("?#") != std::string_view::npos) {
    co_return fail(AnyError::message("pairing offer relay URL must not contain query or fragment"));
  }
  auto endpoint = remote_relay::parse_relay_endpoint(relay_url);
  if (!endpoint) co_return fail(AnyError::message("pairing offer relay URL is not a valid URL"));
  // The route identifier is appended exactly as given: the daemon compares
  // it byte for byte.
  std::string target = std::move(endpoint->target);
  target += "?routeId=";
  target += route_id;

  Executor ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(endpoint->host, endpoint->port, use_tuple);
  if (rec) co_return fail(client_error(rec));
  tcp::socket socket(ex);
  auto [cec, connected] = co_await asio::async_connect(socket, results, use_tuple);
  (void)connected;
  if (cec) co_return fail(client_error(cec));
  std::unique_ptr<ProbeSession::Socket> s;
  if (endpoint->tls) {
    auto secure = co_await open_tls(std::move(socket), endpoint->host);
    if (!secure) co_return std::move(secure).failure();
    s = std::move(*secure);
  } else {
    s = std::make_unique<PlainSocket>(std::move(socket));
  }
  if (auto hec = co_await s->handshake(endpoint->host_header, std::move(target)); hec) {
    co_return fail(client_error(hec));
  }

  auto initiator = new_pairing_initiator(phone_key, pinned_key);
  if (!initiator) co_return fail(AnyError::from(initiator.error()));
  auto message_1 = write_phone_prologue(*initiator);
  if (!message_1) co_return fail(AnyError::from(message_1.error()));
  auto sent_1 = co_await send_binary(*s, *message_1);
  if (!sent_1) co_return std::move(sent_1).failure();

  ReadOutcome answer = co_await watched_read(*s, PROBE_RECEIVE_TIMEOUT, true);
  auto message_2 = binary_frame(std::move(answer));
  if (!message_2) co_return std::move(message_2).failure();
  auto done = complete_phone_handshake(std::move(*initiator), *message_2, hello);
  if (!done) co_return fail(AnyError::from(done.error()));
  auto sent_3 = co_await send_binary(*s, done->message_3);
  if (!sent_3) co_return std::move(sent_3).failure();
  co_return ProbeSession(std::move(s), std::move(done->session), std::move(done->desktop));
}

Task<Result<std::vector<std::uint8_t>, AnyError>> next_binary_frame(ProbeSession& probe) {
  ReadOutcome r = co_await watched_read(probe.socket(), PROBE_RECEIVE_TIMEOUT, true);
  co_return binary_frame(std::move(r));
}

Task<Result<control::ControlEnvelope, AnyError>> receive_probe_message(ProbeSession& probe) {
  auto frame = co_await next_binary_frame(probe);
  if (!frame) co_return std::move(frame).failure();
  auto opened = open_control_envelope(probe.session(), *frame);
  if (!opened) co_return fail(AnyError::from(opened.error()));
  co_return std::move(*opened);
}

Task<Result<control::ControlEnvelope, AnyError>> receive_probe_message_within(ProbeSession& probe,
                                                                              std::chrono::milliseconds limit,
                                                                              std::string deadline_text) {
  ProbeSession::Socket& s = probe.socket();
  s.hard_deadline = Clock::now() + limit;
  ReadOutcome r = co_await watched_read(s, PROBE_RECEIVE_TIMEOUT, true);
  s.hard_deadline = Clock::time_point::max();
  if (r.kind == ReadOutcome::Kind::HardDeadline) co_return fail(AnyError::message(std::move(deadline_text)));
  auto frame = binary_frame(std::move(r));
  if (!frame) co_return std::move(frame).failure();
  auto opened = open_control_envelope(probe.session(), *frame);
  if (!opened) co_return fail(AnyError::from(opened.error()));
  co_return std::move(*opened);
}

Task<Result<void, AnyError>> send_probe_envelope(control::ControlEnvelope envelope, ProbeSession& probe) {
  auto sealed = seal_control_envelope(probe.session(), envelope);
  if (!sealed) co_return fail(AnyError::from(sealed.error()));
  co_return co_await send_binary(probe.socket(), *sealed);
}

Task<Result<void, AnyError>> expect_heartbeat_ack(ProbeSession& probe) {
  control::ControlEnvelope heartbeat = control::new_control_envelope(control::Heartbeat{});
  const std::string id = heartbeat.message_id;
  auto sent = co_await send_probe_envelope(std::move(heartbeat), probe);
  if (!sent) co_return sent;
  auto reply = co_await receive_probe_message(probe);
  if (!reply) co_return std::move(reply).failure();
  const auto* ack = std::get_if<control::Acknowledge>(&reply->body);
  if (ack == nullptr || ack->message_id != id) {
    co_return fail(AnyError::message("encrypted heartbeat was not acknowledged"));
  }
  co_return Result<void, AnyError>{};
}

Task<Result<void, AnyError>> expect_device_allowed(ProbeSession& probe) {
  auto reply = co_await receive_probe_message(probe);
  if (!reply) co_return std::move(reply).failure();
  const auto* changed = std::get_if<control::DeviceStatusChanged>(&reply->body);
  if (changed == nullptr || changed->status != DeviceStatus::Allowed) {
    co_return fail(AnyError::message("resumed E2EE session was not admitted as the allowed device"));
  }
  co_return Result<void, AnyError>{};
}

Task<Result<void, AnyError>> expect_connection_closed(ProbeSession& probe, std::string failure_text) {
  ReadOutcome r = co_await watched_read(probe.socket(), PROBE_CLOSE_TIMEOUT, false);
  if (r.kind == ReadOutcome::Kind::Closed || r.kind == ReadOutcome::Kind::Error) co_return Result<void, AnyError>{};
  co_return fail(AnyError::message(std::move(failure_text)));
}

Task<Result<void, AnyError>> close_probe_session(ProbeSession probe) {
  // One close frame without code or reason, masked as every client frame
  // must be: FIN and opcode 8, the mask bit and length 0, the mask key.
  // It is written beneath the WebSocket layer because the layer's own
  // closing handshake would then read until the desktop's Close, for as
  // long as the desktop takes, answering its pings meanwhile; the probe
  // is done with the session and waits for nothing.
  std::array<std::uint8_t, 6> frame{0x88, 0x80, 0, 0, 0, 0};
  fill_random(std::span(frame).subspan(2));
  if (auto ec = co_await probe.socket().write_raw_and_drop(asio::buffer(frame)); ec) co_return fail(client_error(ec));
  co_return Result<void, AnyError>{};
}

}  // namespace dz::probe
