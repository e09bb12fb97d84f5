// GET "/v1/events": the desktop event WebSocket.
//
// The connection's own task runs the stream: it answers the upgrade, then
// subscribes (so nothing published before the upgrade completed is sent),
// then runs two halves on the connection's strand until either ends: one
// reads and drops whatever the client sends (Beast answers pings), the other
// sends each bus event as one text frame. Each half closes the socket when
// it ends, which also ends the other one's pending read or write. The
// daemon sends no close frame of its own: a closed stream tells the client
// to re-read the desktop snapshot.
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

namespace dz::api {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace boost::asio::experimental::awaitable_operators;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using EventSocket = websocket::stream<beast::tcp_stream&>;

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

enum class SendOutcome { Sent, Failed, TimedOut };

// Sends one text frame within `deadline`. Past it a watchdog closes the
// socket, which fails the write. The watchdog holds the stream only weakly:
// its handler can run after this frame is gone.
Task<SendOutcome> send_frame(EventSocket& ws, const std::shared_ptr<beast::tcp_stream>& tcp, std::string_view frame,
                             std::chrono::milliseconds deadline) {
  asio::steady_timer watchdog(co_await asio::this_coro::executor, deadline);
  auto expired = std::make_shared<bool>(false);
  watchdog.async_wait([expired, weak = std::weak_ptr<beast::tcp_stream>(tcp)](boost::system::error_code ec) {
    if (ec) return;
    *expired = true;
    if (auto stream = weak.lock()) close_socket(*stream);
  });
  auto [ec, n] = co_await ws.async_write(asio::buffer(frame.data(), frame.size()), use_tuple);
  (void)n;
  watchdog.cancel();
  if (!ec) co_return SendOutcome::Sent;
  co_return *expired ? SendOutcome::TimedOut : SendOutcome::Failed;
}

Task<void> send_events(EventSocket& ws, std::shared_ptr<beast::tcp_stream> tcp, EventReceiver& events,
                       std::chrono::milliseconds deadline) {
  std::string frame;
  for (;;) {
    auto next = co_await events.recv();
    if (!next) {
      // Closed (the bus is gone) and Cancelled (the client half ended) end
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
    SendOutcome sent = co_await send_frame(ws, tcp, frame, deadline);
    if (sent == SendOutcome::TimedOut) {
      // A client that stopped reading is as far behind as one that lagged.
      const std::int64_t timeout_ms = deadline.count();
      log::warn(log::kEventApi, kFellBehind, {log::field("timeout_ms", timeout_ms)});
    }
    if (sent != SendOutcome::Sent) break;
  }
  close_socket(*tcp);
}

Task<void> stream_desktop_events(std::unique_ptr<UpgradedStream> upgraded, HttpRequest request, AppState state,
                                 EventApiOptions options) {
  std::shared_ptr<beast::tcp_stream> tcp = upgraded->shared_stream();
  EventSocket ws(*tcp);
  // One event, one frame: never split into continuation frames.
  ws.auto_fragment(false);
  ws.read_message_max(kClientMessageMax);
  ws.text(true);
  // The 101 answer is a send like any other and gets the same deadline.
  tcp->expires_after(options.send_deadline);
  auto handshake = websocket_handshake_request(request);
  auto [accept_error] = co_await ws.async_accept(handshake, use_tuple);
  tcp->expires_never();
  if (accept_error) {
    close_socket(*tcp);
    co_return;
  }
  EventReceiver events = state.events->subscribe_events();
  co_await (drop_client_messages(ws, *tcp) || send_events(ws, tcp, events, options.send_deadline));
}

}  // namespace

HttpResponse event_socket_handler(AppState state, const HttpRequest& request, EventApiOptions options) {
  if (auto refused = refuse_websocket_upgrade(request)) return std::move(*refused);
  HttpResponse response;
  response.takeover = [state = std::move(state), options](std::unique_ptr<UpgradedStream> upgraded,
                                                          HttpRequest upgrade) {
    return stream_desktop_events(std::move(upgraded), std::move(upgrade), clone_app_state(state), options);
  };
  return response;
}

}  // namespace dz::api
