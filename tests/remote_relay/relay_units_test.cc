// The relay client's small parts: the back-off schedule, the timers serve
// runs with, the endpoint and header checks, the error codes, the link
// socket's options and how its writer sends a burst, a peer task's start,
// and how a burst of Opens starts its sessions.
#include "remote_relay/relay_backoff.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <string>

#include "remote_relay/relay_connection_error.h"
#include "remote_relay/relay_endpoint.h"
#include "remote_relay/relay_link_impl.h"
#include "remote_relay/relay_peer_map.h"
#include "remote_relay/remote_relay.h"
#include "tcp_segments.h"
#include "test_support/run_task.h"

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
TEST(RelayTimers, ServeConnectsIn15SPingsEvery20SDropsASilentRelayAfter90SAndSumsUpEvictionsOver5S) {
  const RelayTimers serve;
  EXPECT_EQ(serve.connect_timeout, 15s);
  EXPECT_EQ(serve.write_timeout, 15s);
  EXPECT_EQ(serve.ping_interval, 20s);
  EXPECT_EQ(serve.idle_limit, 90s);
  EXPECT_EQ(serve.eviction_summary, 5s);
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
  // Not a WebSocket URL, no host, or a port that runs into what should be
  // the path (Boost.URL reads the digits as the port and the rest as a
  // path that does not start with "/").
  for (const char* bad : {"https://relay.example.com/v1", "ws:///v1/relay/desktop", "not a url at all", "",
                          "ws://.example.com:127.0.0.1:8787/v1/relay/desktop?routeId=abc"}) {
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
    auto inbound = std::make_shared<RelayPeerInbox>();
    auto outbound = std::make_shared<OutboundQueue>(kOutboundQueueFrames, kOutboundCloseFrames);
    if (c.payload_queued) {
      ASSERT_EQ(inbound->try_push(std::vector<std::uint8_t>{1, 2, 3}), RelayPeerInbox::Push::Queued);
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
                                         RelayPeerPlace(roster, inbound, id, 0)),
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

// A relay's burst of Opens does not hold up the phones already there: the
// new sessions start a few at a time, each batch from a handler of its own
// behind whatever came meanwhile, so an admitted phone's frame read right
// after the burst reaches its session after a batch or two of starts
// rather than after all of them (a heartbeat waited up to 172 ms behind a
// relay's 20,000 Opens at once).
TEST(RelayPeerMap, ABurstOfOpensStartsItsSessionsAFewAtATimeBehindAPhoneAlreadyThere) {
  constexpr int kBurst = 300;
  boost::asio::io_context ioc;
  auto outbound = std::make_shared<OutboundQueue>(kOutboundQueueFrames, kOutboundCloseFrames);
  int started = 0;
  std::optional<int> started_when_heard;
  PeerSessionRunner runner = [&](PeerTransport& t) -> Task<Result<void, PeerSessionError>> {
    const bool first = started++ == 0;
    auto frame = co_await t.next_frame();
    if (first && frame && frame->has_value()) started_when_heard = started - 1;
    while (frame && frame->has_value()) frame = co_await t.next_frame();
    co_return Result<void, PeerSessionError>{};
  };
  const auto peer = [](int i) {
    PeerId id{};
    id[0] = static_cast<std::uint8_t>(i & 0xFF);
    id[1] = static_cast<std::uint8_t>(i >> 8);
    id[2] = 1;
    return id;
  };
  {
    RelayPeerMap map(ioc.get_executor(), outbound, runner, kBurst + 1);
    relay::RelayFrame open;
    open.kind = relay::RelayFrameKind::Open;
    open.peer_id = peer(0);
    map.handle_frame(open);
    while (started == 0 && ioc.run_one_for(std::chrono::seconds(5)) > 0) {
    }
    ASSERT_EQ(started, 1);
    // The burst and the phone's frame behind it, read in one go.
    for (int i = 1; i <= kBurst; ++i) {
      open.peer_id = peer(i);
      map.handle_frame(open);
    }
    relay::RelayFrame data;
    data.kind = relay::RelayFrameKind::Data;
    data.peer_id = peer(0);
    data.payload = {1, 2, 3};
    map.handle_frame(data);
    while (!started_when_heard && ioc.run_one_for(std::chrono::seconds(5)) > 0) {
    }
    ASSERT_TRUE(started_when_heard.has_value());
    EXPECT_LE(*started_when_heard, static_cast<int>(2 * RelayPeerMap::kSessionStartsPerTurn))
        << "the phone's frame waited for " << *started_when_heard << " starts";
    // The rest of the burst still starts.
    while (started < kBurst + 1 && ioc.run_one_for(std::chrono::seconds(5)) > 0) {
    }
    EXPECT_EQ(started, kBurst + 1);
  }
  // The map's end closes every input: the sessions end and send their Closes.
  for (int spins = 0; spins < 100'000 && !ioc.stopped(); ++spins) {
    while (outbound->try_pop()) {
    }
    if (ioc.poll() == 0) break;
  }
}

// At serve's limit of peers, every one answered and silent since (each
// sent message 1, got message 2 and owes message 3), a newcomer's Open, its
// message 1 or not, and more Opens, all read before the newcomer's session
// starts: the unfinished peer whose last step is oldest gives way each
// time, so the answered peers go in the order they were answered and the
// newcomer keeps its place until Opens newer than its own last step have
// taken every other. A newcomer whose message 1 had come, its session not
// started yet, used to give way first, to the next Open.
TEST(RelayPeerMap, AtTheLimitThePeerWhoseLastHandshakeStepIsOldestGivesWay) {
  struct Case {
    const char* what;
    bool message_1;   // the newcomer's message 1 right behind its Open
    int opens_after;  // Opens of silent peers right behind the newcomer's
    bool newcomer_evicted;
  };
  constexpr int kPeers = static_cast<int>(kMaxRelayPeers);
  const Case cases[] = {
      {"its Open and message 1, then Opens", true, 3, false},
      {"its Open alone, then Opens", false, 3, false},
      {"its Open and message 1, then a place's worth of Opens", true, kPeers, true},
  };
  const auto peer = [](std::uint8_t kind, int i) {
    PeerId id{};
    id[0] = kind;
    id[1] = static_cast<std::uint8_t>(i & 0xFF);
    id[2] = static_cast<std::uint8_t>(i >> 8);
    return id;
  };
  // A peer as a number that reads in a failure: 0x71 answered, 0x72 the
  // newcomer, 0x73 silent, then the index.
  const auto named = [](const PeerId& id) { return id[0] * 1000 + id[1] + id[2] * 256; };
  const auto frame = [](relay::RelayFrameKind kind, const PeerId& id, std::vector<std::uint8_t> payload = {}) {
    relay::RelayFrame f;
    f.kind = kind;
    f.peer_id = id;
    f.payload = std::move(payload);
    return f;
  };
  const std::vector<std::uint8_t> message_1 = {1};
  const std::vector<std::uint8_t> message_2 = {2};
  // The handshake's part up to message 3, which never comes.
  PeerSessionRunner runner = [&](PeerTransport& t) -> Task<Result<void, PeerSessionError>> {
    auto first = co_await t.next_frame();
    if (!first || !first->has_value()) co_return Result<void, PeerSessionError>{};
    (void)co_await t.send_frame(message_2);
    auto third = co_await t.next_frame();
    (void)third;
    co_return Result<void, PeerSessionError>{};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    boost::asio::io_context ioc;
    auto outbound = std::make_shared<OutboundQueue>(kOutboundQueueFrames, kOutboundCloseFrames);
    std::vector<int> answered;
    std::vector<int> closed;
    // Takes what the map and the sessions sent, as the relay reads it.
    const auto take = [&] {
      bool took = false;
      while (std::optional<relay::RelayFrame> f = outbound->try_pop()) {
        took = true;
        if (f->kind == relay::RelayFrameKind::Data) {
          EXPECT_EQ(f->payload, message_2);
          answered.push_back(named(f->peer_id));
        } else {
          closed.push_back(named(f->peer_id));
        }
      }
      return took;
    };
    // Runs the loop until nothing is left to do.
    const auto settle = [&] {
      for (int spins = 0; spins < 1'000'000; ++spins) {
        const bool took = take();
        ioc.restart();
        if (ioc.poll() == 0 && !took) return;
      }
      ADD_FAILURE() << "the loop never settled";
    };
    {
      RelayPeerMap map(ioc.get_executor(), outbound, runner, kMaxRelayPeers);
      for (int i = 0; i < kPeers; ++i) {
        map.handle_frame(frame(relay::RelayFrameKind::Open, peer(0x71, i)));
        map.handle_frame(frame(relay::RelayFrameKind::Data, peer(0x71, i), message_1));
      }
      settle();
      ASSERT_EQ(answered.size(), static_cast<std::size_t>(kPeers));
      ASSERT_TRUE(closed.empty());
      const std::vector<int> answered_order = answered;
      answered.clear();

      // One read's frames, the loop not run between them: the Closes they
      // draw are taken as they come, the sessions start only after.
      const PeerId newcomer = peer(0x72, 0);
      map.handle_frame(frame(relay::RelayFrameKind::Open, newcomer));
      if (c.message_1) map.handle_frame(frame(relay::RelayFrameKind::Data, newcomer, message_1));
      for (int i = 0; i < c.opens_after; ++i) {
        map.handle_frame(frame(relay::RelayFrameKind::Open, peer(0x73, i)));
        take();
      }
      ASSERT_FALSE(map.owes_closes());
      settle();
      if (!c.message_1) {
        map.handle_frame(frame(relay::RelayFrameKind::Data, newcomer, message_1));
        settle();
      }
      const std::size_t evicted_answered = std::min<std::size_t>(c.opens_after + 1, kPeers);
      std::vector<int> expected(answered_order.begin(), answered_order.begin() + evicted_answered);
      if (c.newcomer_evicted) expected.push_back(named(newcomer));
      EXPECT_EQ(closed, expected);
      EXPECT_EQ(answered, c.newcomer_evicted ? std::vector<int>{} : std::vector<int>{named(newcomer)});
    }
    // The map's end closes every input: the sessions end and send their
    // Closes.
    settle();
  }
}

namespace asio = boost::asio;
using LoopbackWs = boost::beast::websocket::stream<asio::ip::tcp::socket>;

relay::RelayFrame close_frame(int i) {
  relay::RelayFrame close;
  close.kind = relay::RelayFrameKind::Close;
  close.peer_id[0] = static_cast<std::uint8_t>(i);
  return close;
}

// A link's writer against a test relay on loopback, on one io_context:
// `relay` runs with the relay's end of the upgraded WebSocket; the writer
// runs with `closes` Close frames queued before it starts, beside `watch`,
// which ends the link. Both have 20 s.
void write_to_loopback_relay(int closes, const std::function<Task<void>(LoopbackWs&)>& relay,
                             const std::function<Task<void>(link_detail::Link<LoopbackWs>&, LoopbackWs&)>& watch) {
  using tcp = asio::ip::tcp;
  using asio::use_awaitable;
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  LoopbackWs relay_side(ioc);
  LoopbackWs desktop(ioc);
  bool upgraded = false;
  asio::co_spawn(
      ioc,
      [&]() -> Task<void> {
        co_await acceptor.async_accept(relay_side.next_layer(), use_awaitable);
        co_await relay_side.async_accept(use_awaitable);
        upgraded = true;
        co_await relay(relay_side);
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
        EXPECT_TRUE(co_await test::eventually([&] { return upgraded; }, 20s, 1ms));
        RelayTimers timers;
        link_detail::Link<LoopbackWs> link(
            desktop, ioc.get_executor(),
            [](PeerTransport&) -> Task<Result<void, PeerSessionError>> { co_return Result<void, PeerSessionError>{}; },
            timers, RelayLimits{}, ioc.get_executor());
        for (int i = 0; i < closes; ++i) {
          EXPECT_EQ(link.outbound->try_push(close_frame(i)), OutboundQueue::Push::Queued);
        }
        co_await (link_detail::write_relay(link) && watch(link, desktop));
      },
      asio::detached);
  ioc.run_for(std::chrono::seconds(20));
}

// Frames the writer finds waiting go out together: a burst of 200 Close
// frames (what a relay dropping peers by the hundred is answered with)
// reaches the relay in a few segments, where one segment per frame cost the
// daemon a fifth of its time under such a flood.
TEST(RelayLink, AWaitingBurstOfFramesLeavesInAFewSegments) {
  constexpr int kFrames = 200;
  int read = 0;
  std::optional<std::uint32_t> before, after;
  auto relay = [&](LoopbackWs& relay_side) -> Task<void> {
    boost::beast::flat_buffer buffer;
    before = test::tcp_data_segments_in(relay_side.next_layer().native_handle());
    for (; read < kFrames; ++read) {
      co_await relay_side.async_read(buffer, asio::use_awaitable);
      buffer.consume(buffer.size());
    }
    after = test::tcp_data_segments_in(relay_side.next_layer().native_handle());
  };
  // The writer runs until every frame was read, then the link ends.
  auto all_read = [&](link_detail::Link<LoopbackWs>& link, LoopbackWs&) -> Task<void> {
    EXPECT_TRUE(co_await test::eventually([&] { return read >= kFrames; }, 20s, 1ms));
    link.finish(std::nullopt);
  };
  write_to_loopback_relay(kFrames, relay, all_read);
  ASSERT_EQ(read, kFrames);
  ASSERT_TRUE(before.has_value());
  ASSERT_TRUE(after.has_value());
  // The first frame alone, then batches of at most 64 (a handful more for
  // any the kernel splits); one segment per frame would be 200.
  EXPECT_LE(*after - *before, 10u);
}

// A phone's Data frame is never held back by the cork of a burst of Closes
// being written: it leaves the socket as soon as it is written, while the
// burst goes on, not when the burst ends or the cork's frame limit is
// reached. Decided by the kernel's own counts of the desktop socket's bytes:
// which of the bytes written have left it once the writer has gone past the
// Data frame.
TEST(RelayLink, APhonesDataFrameAmongABurstOfClosesLeavesAtOnce) {
  constexpr int kCloses = 200;
  // Client messages of under 126 bytes: a 2-byte header and a 4-byte mask.
  constexpr std::uint64_t kWsHeader = 6;
  const std::uint64_t close_size = kWsHeader + relay::encode_relay_frame(close_frame(0)).size();
  relay::RelayFrame data;
  data.kind = relay::RelayFrameKind::Data;
  data.peer_id[0] = 0xda;
  data.payload.assign(9, 0x42);
  std::uint64_t data_size = kWsHeader + relay::encode_relay_frame(data).size();
  // The Data frame is told apart in the byte counts by a size that is no
  // multiple of a Close's.
  while (data_size % close_size == 0) {
    data.payload.push_back(0x42);
    ++data_size;
  }
  bool decided = false;
  auto relay = [](LoopbackWs&) -> Task<void> { co_return; };
  auto watch = [&](link_detail::Link<LoopbackWs>& link, LoopbackWs& desktop) -> Task<void> {
    const int fd = desktop.next_layer().native_handle();
    const std::optional<test::TcpBytesOut> start = test::tcp_bytes_out(fd);
    EXPECT_TRUE(start.has_value());
    if (!start) {
      link.finish(std::nullopt);
      co_return;
    }
    // Queued only now, so that the count starts before the writer's first
    // byte.
    for (int i = 0; i < kCloses; ++i) {
      EXPECT_EQ(link.outbound->try_push(close_frame(i)), OutboundQueue::Push::Queued);
    }
    // The bytes the writer has written to the socket since it started, and
    // of those the ones that left it.
    std::uint64_t written = 0;
    std::uint64_t sent = 0;
    const std::uint64_t all = kCloses * close_size + data_size;
    auto next_turn = [&]() -> Task<void> {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      const test::TcpBytesOut now = test::tcp_bytes_out(fd).value_or(*start);
      sent = now.sent - start->sent;
      written = sent + now.not_sent;
    };
    // The burst is under way and corked: a few Closes written, only the
    // first of them sent.
    while (written < 4 * close_size && written < all) co_await next_turn();
    EXPECT_EQ(sent, close_size);
    EXPECT_EQ(link.outbound->try_push(data), OutboundQueue::Push::Queued);
    // Wait for the Data frame to be written, then for one more Close: the
    // writer has finished the pass that wrote the Data frame.
    while (written % close_size == 0 && written < all) co_await next_turn();
    const std::uint64_t data_seen = written;
    while (written < data_seen + close_size && written < all) co_await next_turn();
    const std::uint64_t closes_written = (written - data_size) / close_size;
    // Still within the burst, and short of the cork's limit of frames, so
    // nothing but the Data frame's own release can have sent it.
    EXPECT_LT(written, all);
    EXPECT_LT(closes_written, 1u + static_cast<std::uint64_t>(link_detail::kCorkedFrames));
    EXPECT_NE(sent % close_size, 0u) << "the Data frame is still held in the socket: " << sent << " of " << written
                                     << " bytes written have left, " << closes_written << " Closes written";
    decided = true;
    link.finish(std::nullopt);
  };
  write_to_loopback_relay(0, relay, watch);
  EXPECT_TRUE(decided);
}

}  // namespace
}  // namespace dz::remote_relay
