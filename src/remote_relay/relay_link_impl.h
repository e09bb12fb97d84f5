// The relay link over a connected WebSocket of either kind: the reader, the
// writer and the pinger sharing one Link, and what both kinds of connection
// attempt share (resolving and connecting under the deadline).
//
// Internal to remote_relay, and Beast-typed: only relay_link*.cc include
// it. The templates are instantiated once per stream type, each in the file
// of its kind. The lowest layer is a plain tcp::socket, not Beast's
// tcp_stream: every deadline of the link is our own, and tcp_stream's
// timed operations would only add a layer of templates to compile.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/log.h"
#include "platform/use_tuple.h"
#include "remote_relay/relay_deadline.h"
#include "remote_relay/relay_link.h"
#include "remote_relay/relay_peer_map.h"

namespace dz::remote_relay {

namespace link_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The largest message a relay may send: one Data frame carrying the largest
// sealed message. Anything longer is refused from its frame header, before
// it is buffered, and ends the link as an invalid frame.
inline constexpr std::size_t kMessageLimit = relay::kRelayFrameHeaderBytes + relay::kMaxRelayPayloadBytes;
// A read buffer grown by a large message is given back once consumed.
inline constexpr std::size_t kKeptReadBuffer = 16 * 1024;

/// The relay ending the link in order (close message, or end of stream).
bool is_orderly_end(const boost::system::error_code& ec);
void close_socket(tcp::socket& socket);
/// Holds the socket's partial segments back (TCP_CORK) while `corked`, and
/// sends them when it is cleared.
void set_corked(tcp::socket& socket, bool corked);
/// Resolves the endpoint's host and connects `socket` to it; false when
/// either fails or the caller's deadline (already armed, cancelling
/// `resolver` and closing `socket` when it fires) cut them.
Task<bool> connect_tcp(tcp::resolver& resolver, tcp::socket& socket, const RelayEndpoint& endpoint,
                       const SocketDeadline& deadline);
/// Why an attempt failed: disarms the deadline, ConnectTimeout when it was
/// the deadline that ended the attempt.
RelayConnectionError connect_failed(SocketDeadline& deadline);

// One live link: the socket, the queue every peer writes to, the peer map,
// and the first reason to end. The reader, the writer and the pinger share
// it on the link's strand.
template <class Ws>
struct Link {
  Link(Ws& socket, Executor peer_executor, const PeerSessionRunner& run_session, const RelayTimers& t,
       const RelayLimits& limits, Executor ex)
      : ws(socket),
        timers(t),
        outbound(std::make_shared<OutboundQueue>(kOutboundQueueFrames, kOutboundCloseFrames)),
        peers(std::move(peer_executor), outbound, run_session, limits.max_peers, t.eviction_summary),
        // The deadline ends the link itself, with its own reason: closing
        // the socket also fails the reader's pending read, and a reader
        // that got there first would report the cut as a transport failure.
        write_deadline(ex, [this] { finish(RelayConnectionError::TransportTimeout); }),
        ping_timer(ex) {}

  // The first reason wins; the socket is closed so that every pending
  // operation of the others completes.
  void finish(LinkEnd why) {
    if (ended) return;
    ended = true;
    end = why;
    outbound->close();
    ping_timer.cancel();
    close_socket(beast::get_lowest_layer(ws));
  }

  Ws& ws;
  const RelayTimers& timers;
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
  link.write_deadline.arm(link.timers.write_timeout);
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
    // Closes the link owes the relay go out before it reads on: a relay
    // that does not read them is not read either.
    if (link.peers.owes_closes()) {
      const bool queued = co_await link.peers.queue_owed_closes();
      if (!queued) co_return;
    }
  }
}

// Frames found waiting behind the one just written go out as one batch:
// the socket is corked from the second frame of a burst until the queue is
// empty, so the burst leaves in full segments instead of one segment (and,
// on loopback, one delivery to the relay) per frame. A relay that opens and
// drops peers by the thousand is answered with a Close each, and writing
// them one segment at a time was a fifth of the daemon's time under such a
// flood. A lone frame (a phone's reply with nothing behind it) is written
// uncorked, as before: no extra system call and no delay. A phone's Data
// frame is never held back: the socket is uncorked right after it, and so
// it is after every kCorkedFrames, so that a stream of Closes that keeps
// the queue from emptying still leaves every few dozen frames rather than
// at the kernel's 200 ms cork limit.
inline constexpr int kCorkedFrames = 64;

template <class Ws>
Task<void> write_relay(Link<Ws>& link) {
  std::vector<std::uint8_t> bytes;
  bool wrote = false;  // the last pass wrote a frame
  bool corked = false;
  int held = 0;  // frames written since the socket was corked
  auto uncork = [&] {
    if (corked) set_corked(beast::get_lowest_layer(link.ws), false);
    corked = false;
    held = 0;
  };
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
      uncork();
      wrote = false;
      if (link.outbound->closed()) break;
      if (!co_await link.outbound->wait_for_items()) break;
      continue;
    }
    if (wrote && !corked) {
      set_corked(beast::get_lowest_layer(link.ws), true);
      corked = true;
    }
    wrote = true;
    const bool data = frame->kind == relay::RelayFrameKind::Data;
    bytes = relay::encode_relay_frame(*frame);
    LinkEnd failed = co_await write_with_deadline(link, [&]() -> Task<boost::system::error_code> {
      auto [ec, written] = co_await link.ws.async_write(asio::buffer(bytes), use_tuple);
      (void)written;
      co_return ec;
    });
    if (failed) link.finish(failed);
    if (corked && (data || ++held >= kCorkedFrames)) uncork();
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
    if (Clock::now() - link.last_received > link.timers.idle_limit) {
      link.finish(RelayConnectionError::IdleTimeout);
      co_return;
    }
    link.ping_due = true;
    link.outbound->wake_consumer();
    link.ping_timer.expires_after(link.timers.ping_interval);
    auto [ec] = co_await link.ping_timer.async_wait(use_tuple);
    if (ec) co_return;
  }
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

// A connected link, from "connected" until it ends.
template <class Ws>
Task<LinkEnd> run_link(Ws& ws, LinkRequest& request) {
  using namespace asio::experimental::awaitable_operators;
  request.settings.set_connected(true);
  log::info(log::kRemoteRelay, "remote opaque relay connected");
  Executor ex = co_await asio::this_coro::executor;
  Link<Ws> link(ws, std::move(request.peer_executor), request.run_session, request.timers, request.limits, ex);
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

}  // namespace link_detail

}  // namespace dz::remote_relay
