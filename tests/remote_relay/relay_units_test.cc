// The relay client's small parts: the back-off schedule, the timers serve
// runs with, the endpoint and header checks, the error codes, the link
// socket's options and how its writer sends a burst, a peer task's start.
#include "remote_relay/relay_backoff.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <string>

#include "remote_relay/relay_connection_error.h"
#include "remote_relay/relay_endpoint.h"
#include "remote_relay/relay_link_impl.h"
#include "remote_relay/relay_peer_map.h"
#include "remote_relay/remote_relay.h"
#include "tcp_segments.h"

namespace dz::remote_relay {
namespace {

using namespace std::chrono_literals;

TEST(RelayBackoff, DoublesFrom250MsTo10SAndStartsOverAfterALink) {
  RelayBackoff backoff;
  const std::chrono::milliseconds expected[] = {250ms, 500ms, 1000ms, 2000ms, 4000ms, 8000ms, 10000ms, 10000ms};
  for (auto wait : expected) EXPECT_EQ(backoff.next(), wait);
  backoff.reset();
  EXPECT_EQ(backoff.next(), 250ms);
  EXPECT_EQ(backoff.next(), 500ms);
}

// The timing rules themselves are tested with shorter timers
// (relay_idle_test); these are the values serve gives them.
TEST(RelayTimers, ServeConnectsIn15SPingsEvery20SAndDropsASilentRelayAfter90S) {
  const RelayTimers serve;
  EXPECT_EQ(serve.connect_timeout, 15s);
  EXPECT_EQ(serve.write_timeout, 15s);
  EXPECT_EQ(serve.ping_interval, 20s);
  EXPECT_EQ(serve.idle_limit, 90s);
}

TEST(RelayEndpoint, ReadsTheDesktopUrl) {
  auto wss = parse_relay_endpoint("wss://relay.example.com/v1/relay/desktop?routeId=route_1234");
  ASSERT_TRUE(wss.ok());
  EXPECT_TRUE(wss->tls);
  EXPECT_EQ(wss->host, "relay.example.com");
  EXPECT_EQ(wss->port, "443");
  EXPECT_EQ(wss->host_header, "relay.example.com");
  EXPECT_EQ(wss->target, "/v1/relay/desktop?routeId=route_1234");
  auto ws = parse_relay_endpoint("ws://[::1]:9000/v1/relay/desktop?routeId=r");
  ASSERT_TRUE(ws.ok());
  EXPECT_FALSE(ws->tls);
  EXPECT_EQ(ws->host, "::1");
  EXPECT_EQ(ws->port, "9000");
  EXPECT_EQ(ws->host_header, "[::1]:9000");
  // Not a WebSocket URL, or no host.
  for (const char* bad : {"https://relay.example.com/v1", "ws:///v1/relay/desktop", "not a url at all", ""}) {
    auto r = parse_relay_endpoint(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), RelayConnectionError::InvalidEndpoint) << bad;
  }
}

TEST(RelayEndpoint, TheBearerValueMustBeAHeaderValue) {
  auto good = relay_authorization("abc-DEF_012.~xyz");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, "Bearer abc-DEF_012.~xyz");
  for (std::string_view bad : {std::string_view("line\r\nX-Injected: 1"), std::string_view("nul\0byte", 8),
                               std::string_view("caf\xc3\xa9")}) {
    auto r = relay_authorization(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), RelayConnectionError::InvalidSecret);
  }
}

TEST(RelayConnectionError, EveryValueHasItsCode) {
  const std::pair<RelayConnectionError, const char*> table[] = {
      {RelayConnectionError::InvalidEndpoint, "invalid_endpoint"},
      {RelayConnectionError::InvalidSecret, "invalid_secret"},
      {RelayConnectionError::ConnectFailed, "connect_failed"},
      {RelayConnectionError::ConnectTimeout, "connect_timeout"},
      {RelayConnectionError::TransportFailed, "transport_failed"},
      {RelayConnectionError::TransportTimeout, "transport_timeout"},
      {RelayConnectionError::InvalidFrame, "invalid_frame"},
      {RelayConnectionError::IdleTimeout, "idle_timeout"},
  };
  for (const auto& [error, code] : table) EXPECT_EQ(relay_connection_error_code(error), code);
}

// Each frame goes out as soon as it is whole: with Nagle's algorithm on, a
// phone's reply written behind a burst of Close frames waited for the
// relay's acknowledgement of them.
TEST(RelayLink, ItsSocketSendsWithoutNaglesDelay) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  RelayEndpoint endpoint;
  endpoint.host = "127.0.0.1";
  endpoint.port = std::to_string(acceptor.local_endpoint().port());
  tcp::resolver resolver(ioc);
  tcp::socket socket(ioc);
  SocketDeadline deadline(ioc.get_executor(), [] {});
  bool connected = false;
  asio::co_spawn(
      ioc,
      [&]() -> Task<void> { connected = co_await link_detail::connect_tcp(resolver, socket, endpoint, deadline); },
      asio::detached);
  ioc.run_for(std::chrono::seconds(10));
  ASSERT_TRUE(connected);
  tcp::no_delay option;
  socket.get_option(option);
  EXPECT_TRUE(option.value());
}

// A peer's task runs the session unless the relay closed the peer before
// the task started and nothing came from it: then only its Close goes out,
// with no session prepared for a handshake that cannot come. A payload
// still queued behind the relay's Close is the session's to read.
TEST(RelayPeerTask, APeerClosedBeforeItsTaskStartsGetsItsCloseWithoutASession) {
  struct Case {
    const char* what;
    bool payload_queued;
    bool session_runs;
  };
  const Case cases[] = {
      {"closed, nothing sent", false, false},
      {"closed after a payload", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    boost::asio::io_context ioc;
    auto inbound = std::make_shared<InboundQueue>(kInboundQueuePayloads);
    auto outbound = std::make_shared<OutboundQueue>(kOutboundQueueFrames, kOutboundCloseFrames);
    if (c.payload_queued) {
      ASSERT_EQ(inbound->try_push(std::vector<std::uint8_t>{1, 2, 3}), InboundQueue::Push::Queued);
    }
    inbound->close();
    PeerId id{};
    id[0] = 7;
    auto roster = std::make_shared<RelayPeerRoster>(1);
    ASSERT_TRUE(roster->try_enter());
    int sessions = 0;
    PeerSessionRunner runner = [&](PeerTransport& t) -> Task<Result<void, PeerSessionError>> {
      ++sessions;
      while (true) {
        auto frame = co_await t.next_frame();
        if (!frame || !frame->has_value()) break;
      }
      co_return Result<void, PeerSessionError>{};
    };
    boost::asio::co_spawn(ioc,
                          run_relay_peer(runner, std::make_unique<RelayPeerTransport>(inbound, outbound, id),
                                         RelayPeerPlace(roster, id, 0)),
                          boost::asio::detached);
    ioc.run_for(std::chrono::seconds(5));
    EXPECT_EQ(sessions, c.session_runs ? 1 : 0);
    std::optional<relay::RelayFrame> close = outbound->try_pop();
    ASSERT_TRUE(close.has_value());
    EXPECT_EQ(close->kind, relay::RelayFrameKind::Close);
    EXPECT_EQ(close->peer_id, id);
    EXPECT_FALSE(outbound->try_pop().has_value());
    EXPECT_EQ(roster->alive(), 0u);
  }
}

// Frames the writer finds waiting go out together: a burst of 200 Close
// frames (what a relay dropping peers by the hundred is answered with)
// reaches the relay in a few segments, where one segment per frame cost the
// daemon a fifth of its time under such a flood.
TEST(RelayLink, AWaitingBurstOfFramesLeavesInAFewSegments) {
  namespace asio = boost::asio;
  namespace websocket = boost::beast::websocket;
  using tcp = asio::ip::tcp;
  using Ws = websocket::stream<tcp::socket>;
  using asio::use_awaitable;
  constexpr int kFrames = 200;
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Ws relay_side(ioc);
  Ws desktop(ioc);
  bool upgraded = false;
  int read = 0;
  std::optional<std::uint32_t> before, after;
  asio::co_spawn(
      ioc,
      [&]() -> Task<void> {
        co_await acceptor.async_accept(relay_side.next_layer(), use_awaitable);
        co_await relay_side.async_accept(use_awaitable);
        upgraded = true;
        boost::beast::flat_buffer buffer;
        before = test::tcp_data_segments_in(relay_side.next_layer().native_handle());
        for (; read < kFrames; ++read) {
          co_await relay_side.async_read(buffer, use_awaitable);
          buffer.consume(buffer.size());
        }
        after = test::tcp_data_segments_in(relay_side.next_layer().native_handle());
      },
      asio::detached);
  asio::co_spawn(
      ioc,
      [&]() -> Task<void> {
        using namespace asio::experimental::awaitable_operators;
        co_await desktop.next_layer().async_connect(acceptor.local_endpoint(), use_awaitable);
        desktop.next_layer().set_option(tcp::no_delay(true));
        co_await desktop.async_handshake("127.0.0.1", "/", use_awaitable);
        desktop.binary(true);
        asio::steady_timer tick(ioc);
        while (!upgraded) {
          tick.expires_after(1ms);
          co_await tick.async_wait(use_awaitable);
        }
        RelayTimers timers;
        link_detail::Link<Ws> link(
            desktop, ioc.get_executor(),
            [](PeerTransport&) -> Task<Result<void, PeerSessionError>> { co_return Result<void, PeerSessionError>{}; },
            timers, RelayLimits{}, ioc.get_executor());
        for (int i = 0; i < kFrames; ++i) {
          relay::RelayFrame close;
          close.kind = relay::RelayFrameKind::Close;
          close.peer_id[0] = static_cast<std::uint8_t>(i);
          EXPECT_EQ(link.outbound->try_push(std::move(close)), OutboundQueue::Push::Queued);
        }
        // The writer runs until every frame was read, then the link ends.
        auto all_read = [&]() -> Task<void> {
          asio::steady_timer poll(ioc);
          while (read < kFrames) {
            poll.expires_after(1ms);
            co_await poll.async_wait(use_awaitable);
          }
          link.finish(std::nullopt);
        };
        co_await (link_detail::write_relay(link) && all_read());
      },
      asio::detached);
  ioc.run_for(std::chrono::seconds(20));
  ASSERT_EQ(read, kFrames);
  ASSERT_TRUE(before.has_value());
  ASSERT_TRUE(after.has_value());
  // The first frame alone, then batches of at most 64 (a handful more for
  // any the kernel splits); one segment per frame would be 200.
  EXPECT_LE(*after - *before, 10u);
}

}  // namespace
}  // namespace dz::remote_relay
