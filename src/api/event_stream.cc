// GET "/v1/events": the desktop event WebSocket.
//
// The connection's own task runs the stream: it answers the upgrade, then
// subscribes (so nothing published before the upgrade completed is sent),
// then runs three parts on the connection's strand until one ends: one reads
// and drops whatever the client sends (Beast answers pings), one sends each
// bus event as one text frame, one closes the stream when a send outlasts
// the deadline. Each part closes the socket when it ends, which also ends
// the others' pending read or write. The daemon sends no close frame of its
// own: a closed stream tells the client to re-read the desktop snapshot.
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <memory>

#include "api/event_api.h"
#include "api/upgraded_stream.h"
#include "api/websocket_upgrade.h"
#include "events/event_bus.h"
#include "platform/log.h"
#include "platform/use_tuple.h"

namespace dz::api {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace boost::asio::experimental::awaitable_operators;

// The WebSocket runs on the stream's socket itself: every deadline here is
// the WebSocket's handshake timeout or our own watchdog, and the stream's
// timed operations would only add a layer of templates to compile.
using EventSocket = websocket::stream<asio::ip::tcp::socket&>;

constexpr std::string_view kFellBehind = "desktop event stream fell behind; closing it for snapshot reconciliation";

// Client messages are dropped unread, taken in pieces of this size, so even
// a long one never sits whole in memory.
constexpr std::size_t kDiscardChunk = 4096;
// The longest message a client may send before it is disconnected: the
// usual WebSocket default. Nothing of it is kept; the bound only ends a
// client that streams one endless message.
constexpr std::uint64_t kClientMessageMax = 64ull * 1024 * 1024;

void close_socket(beast::tcp_stream& stream) {
  boost::system::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  stream.socket().close(ignored);
}

Task<void> drop_client_messages(EventSocket& ws, beast::tcp_stream& tcp) {
  std::array<char, kDiscardChunk> chunk;
  for (;;) {
    // Ends on a close message, the end of the stream or any read error.
    auto [ec, n] = co_await ws.async_read_some(asio::buffer(chunk), use_tuple);
    (void)n;
    if (ec) break;
  }
  close_socket(tcp);
}

// When the frame now being sent started; empty while the writer waits for
// the bus. Shared by the writer and the deadline watchdog, which both run on
// the connection's strand.
using SendStart = std::optional<std::chrono::steady_clock::time_point>;

Task<void> send_events(EventSocket& ws, beast::tcp_stream& tcp, EventReceiver& events, SendStart& sending) {
  std::string frame;
  for (;;) {
    auto next = co_await events.recv();
    if (!next) {
      // Closed (the bus is gone) and Cancelled (another part ended) end
      // quietly.
      if (next.error().kind == RecvError::Kind::Lagged) {
        const std::uint64_t skipped = next.error().skipped;
        log::warn(log::kEventApi, kFellBehind, {log::field("skipped", skipped)});
      }
      break;
    }
    frame.clear();
    json::Writer w(frame);
    write_desktop_event_json(**next, w);
    sending = std::chrono::steady_clock::now();
    auto [ec, n] = co_await ws.async_write(asio::buffer(frame.data(), frame.size()), use_tuple);
    (void)n;
    sending.reset();
    if (ec) break;
  }
  close_socket(tcp);
}

// Closes the stream when one send has taken `deadline`: a client that
// stopped reading while its connection stays open is as far behind as one
// that lagged. One timer per stream, re-armed only when it fires, rather
// than one per frame: the fan-out of every event to every client stays free
// of timer work.
Task<void> enforce_send_deadline(beast::tcp_stream& tcp, const SendStart& sending,
                                 std::chrono::milliseconds deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    auto wake = now + deadline;
    if (sending) {
      if (now - *sending >= deadline) {
        const std::int64_t timeout_ms = deadline.count();
        log::warn(log::kEventApi, kFellBehind, {log::field("timeout_ms", timeout_ms)});
        close_socket(tcp);
        co_return;
      }
      wake = *sending + deadline;
    }
    timer.expires_at(wake);
    auto [ec] = co_await timer.async_wait(use_tuple);
    if (ec) co_return;  // the stream ended first
  }
}

Task<void> stream_desktop_events(std::unique_ptr<UpgradedStream> upgraded, HttpRequest request,
                                 std::shared_ptr<EventBus> bus, EventApiOptions options) {
  beast::tcp_stream& tcp = upgraded->stream();
  // Events are small frames sent as they happen: without this, each frame
  // sent while the previous one is unacknowledged waits for the client's
  // delayed acknowledgement (tens of milliseconds).
  boost::system::error_code ignored;
  tcp.socket().set_option(asio::ip::tcp::no_delay(true), ignored);
  EventSocket ws(tcp.socket());
  // One event, one frame: never split into continuation frames.
  ws.auto_fragment(false);
  ws.read_message_max(kClientMessageMax);
  ws.text(true);
  // The 101 answer is a send like any other and gets the same deadline, as
  // does the answer to a client's close; no idle limit and no pings.
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = options.send_deadline;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  auto handshake = websocket_handshake_request(request);
  auto [accept_error] = co_await ws.async_accept(handshake, use_tuple);
  if (accept_error) {
    close_socket(tcp);
    co_return;
  }
  EventReceiver events = bus->subscribe_events();
  SendStart sending;
  co_await (drop_client_messages(ws, tcp) || send_events(ws, tcp, events, sending) ||
            enforce_send_deadline(tcp, sending, options.send_deadline));
}

}  // namespace

HttpResponse event_socket_handler(const AppState& state, const HttpRequest& request, EventApiOptions options) {
  if (auto refused = refuse_websocket_upgrade(request)) return std::move(*refused);
  HttpResponse response;
  // Held as long as the client keeps it open: one of the door's stream
  // places, so that streams cannot take the slots short requests need.
  response.stream = true;
  // The stream needs only the bus, which it holds as long as it runs.
  response.takeover = [bus = state.events, options](std::unique_ptr<UpgradedStream> upgraded, HttpRequest upgrade) {
    return stream_desktop_events(std::move(upgraded), std::move(upgrade), bus, options);
  };
  return response;
}

}  // namespace dz::api
