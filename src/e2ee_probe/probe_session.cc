#include "e2ee_probe/probe_session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <optional>
#include <variant>

#include "secure_channel/base64url.h"

namespace dz::probe {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct ProbeSession::Socket {
  explicit Socket(tcp::socket socket) : ws(std::move(socket)), timer(ws.get_executor()) {}

  websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer buffer;
  // The watch over the read in progress: pings and pongs seen by the
  // WebSocket layer either restart the silence deadline (a message is
  // awaited) or end the wait at once (a close is awaited).
  asio::steady_timer timer;
  Clock::time_point deadline;
  bool restart_on_control = true;
  bool control_seen = false;
};

ProbeSession::ProbeSession(std::unique_ptr<Socket> socket, E2eeSession session, PairedPeer desktop)
    : socket_(std::move(socket)), session_(std::move(session)), desktop_(std::move(desktop)) {}
ProbeSession::ProbeSession(ProbeSession&&) noexcept = default;
ProbeSession& ProbeSession::operator=(ProbeSession&&) noexcept = default;
ProbeSession::~ProbeSession() = default;

namespace {

AnyError client_error(const boost::system::error_code& ec) {
  return AnyError(ec.message(), "WebSocket(" + debug_quote(ec.message()) + ")");
}

bool is_end_of_connection(const boost::system::error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof || ec == beast::http::error::end_of_stream;
}

// Completes when the watched read should give up: the deadline passed, or
// a ping or pong arrived while a close is awaited.
Task<void> watch_read(ProbeSession::Socket& s) {
  for (;;) {
    if (!s.restart_on_control && s.control_seen) co_return;
    if (Clock::now() >= s.deadline) co_return;
    s.timer.expires_at(s.deadline);
    co_await s.timer.async_wait(use_tuple);
  }
}

struct ReadOutcome {
  enum class Kind { Binary, Text, Closed, Error, TimedOut, Control } kind;
  std::vector<std::uint8_t> bytes;
  boost::system::error_code ec;
};

// One read of the next data message under the watch described above.
Task<ReadOutcome> watched_read(ProbeSession::Socket& s, std::chrono::milliseconds limit, bool restart_on_control) {
  using namespace asio::experimental::awaitable_operators;
  s.deadline = Clock::now() + limit;
  s.restart_on_control = restart_on_control;
  s.control_seen = false;
  s.ws.control_callback([&s, limit](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::close) return;
    s.control_seen = true;
    if (s.restart_on_control) s.deadline = Clock::now() + limit;
    s.timer.cancel();
  });
  auto read = [&s]() -> Task<std::tuple<boost::system::error_code, std::size_t>> {
    co_return co_await s.ws.async_read(s.buffer, use_tuple);
  };
  std::variant<std::tuple<boost::system::error_code, std::size_t>, std::monostate> first =
      co_await (read() || watch_read(s));
  s.ws.control_callback();
  if (first.index() == 1) {
    co_return ReadOutcome{s.control_seen && !restart_on_control ? ReadOutcome::Kind::Control
                                                                 : ReadOutcome::Kind::TimedOut,
                          {}, {}};
  }
  auto [ec, n] = std::get<0>(first);
  (void)n;
  if (ec) {
    co_return ReadOutcome{is_end_of_connection(ec) ? ReadOutcome::Kind::Closed : ReadOutcome::Kind::Error, {}, ec};
  }
  ReadOutcome out{s.ws.got_text() ? ReadOutcome::Kind::Text : ReadOutcome::Kind::Binary, {}, {}};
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
    case ReadOutcome::Kind::Control:
      break;
  }
  return fail(AnyError::message("websocket response timed out"));
}

Task<Result<void, AnyError>> send_binary(ProbeSession::Socket& s, std::span<const std::uint8_t> bytes) {
  auto [ec, n] = co_await s.ws.async_write(asio::buffer(bytes.data(), bytes.size()), use_tuple);
  (void)n;
  if (ec) co_return fail(client_error(ec));
  co_return Result<void, AnyError>{};
}

struct Endpoint {
  std::string host;       // for the resolver: no brackets
  std::string port;
  std::string host_header;
  std::string target;
};

Result<Endpoint, AnyError> parse_ws_url(std::string_view relay_url, std::string_view route_id) {
  auto parsed = boost::urls::parse_uri(relay_url);
  if (!parsed) return fail(AnyError::message("pairing offer relay URL is not a valid URL"));
  const boost::urls::url_view& u = *parsed;
  if (u.scheme() != "ws") return fail(AnyError::message("the probe connects to ws:// URLs only"));
  Endpoint e;
  std::string host(u.encoded_host());
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  e.host = host;
  e.port = u.has_port() ? std::string(u.port()) : "80";
  e.host_header = std::string(u.encoded_host_and_port());
  e.target = std::string(u.encoded_path());
  if (e.target.empty()) e.target = "/";
  // The route identifier is appended exactly as given: the daemon compares
  // it byte for byte.
  e.target += "?routeId=";
  e.target += route_id;
  return e;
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
  auto endpoint = parse_ws_url(relay_url, route_id);
  if (!endpoint) co_return std::move(endpoint).failure();

  Executor ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(endpoint->host, endpoint->port, use_tuple);
  if (rec) co_return fail(client_error(rec));
  tcp::socket socket(ex);
  auto [cec, connected] = co_await asio::async_connect(socket, results, use_tuple);
  (void)connected;
  if (cec) co_return fail(client_error(cec));
  auto s = std::make_unique<ProbeSession::Socket>(std::move(socket));
  auto [hec] = co_await s->ws.async_handshake(endpoint->host_header, endpoint->target, use_tuple);
  if (hec) co_return fail(client_error(hec));
  s->ws.binary(true);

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
  auto [ec] = co_await probe.socket().ws.async_close(websocket::close_reason{}, use_tuple);
  if (ec) co_return fail(client_error(ec));
  co_return Result<void, AnyError>{};
}

}  // namespace dz::probe
