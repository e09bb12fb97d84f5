// Floods one local process can aim at the HTTP door, against the real
// routers and guards: idle event WebSockets far past the stream budget, and
// hundreds of connections that never finish their request head, and a door
// full of request bodies that never come. Through
// either, the health probe, a pairing offer and a phone pairing must still
// be answered. The event sockets run at the door's real limits; the heads
// run with a head time limit longer than the test, so that only reclaiming
// at the connection limit can let a request in.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <thread>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/api_test_world.h"
#include "api/ws_test_client.h"
#include "e2ee_probe/probe_session.h"
#include "platform/use_tuple.h"

namespace dz {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Longer than any answer takes under a flood the door withstands; only a
// door that keeps a request out reaches it.
constexpr auto kHang = 20s;

// Follows a pairing offer as a phone does: upgrades at the offer's route
// without the local token, pairs with the ticket and is granted a
// credential. False when any step fails. (The offer's members are read by
// the caller: g++ 12 cannot take a braced list inside a coroutine.)
Task<bool> pair_phone(std::uint16_t port, std::string route, std::string desktop_key, std::string ticket) {
  const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/v1/e2ee/session";
  auto key = generate_static_keypair();
  auto pinned = probe::pinned_desktop_key(desktop_key);
  if (!key || !pinned) co_return false;
  const PairingClientHello hello = probe::client_hello_with_ticket("Flood phone", ticket);
  auto session = co_await probe::connect_probe_session(url, route, *pinned, hello, *key);
  if (!session) co_return false;
  auto grant = co_await probe::receive_probe_message(*session);
  co_return grant && std::holds_alternative<control::ResumeCredentialGranted>(grant->body);
}

// The three things the desktop's owner and a new phone do, each on a thread
// of its own so that a door that keeps them out is seen rather than waited
// for.
struct Outcomes {
  std::future<unsigned> probe;
  std::future<test::HttpReply> offer;
};

Outcomes ask(const test::ApiWorld& world, const Headers& token) {
  Outcomes o;
  o.probe = std::async(std::launch::async, [&world] { return world.client()->request("GET", "/api/health-probe").status; });
  o.offer = std::async(std::launch::async,
                       [&world, token] { return world.client()->request("POST", "/v1/e2ee/pairing-offer", token); });
  return o;
}

bool ready(std::future<unsigned>& probe, std::future<test::HttpReply>& offer) {
  return probe.wait_for(kHang) == std::future_status::ready && offer.wait_for(kHang) == std::future_status::ready;
}

// Pairs a phone with the offer; whether it was granted its credential in
// time.
bool phone_pairs(const test::ApiWorld& world, const std::string& offer) {
  auto strand = asio::make_strand(test::api_runtime().executor());
  auto done = asio::co_spawn(strand,
                             pair_phone(world.port(), test::json_path_text(offer, {"offer", "routeId"}),
                                        test::json_path_text(offer, {"offer", "desktopStaticKey"}),
                                        test::json_path_text(offer, {"offer", "oneTimeTicket"})),
                             asio::use_future);
  return done.wait_for(kHang) == std::future_status::ready && done.get();
}

// Event sockets opened at once, each counted by how its upgrade ended; the
// held ones stay open while the object lives.
struct EventSocketFlood {
  asio::io_context ioc;
  std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> sockets;
  std::vector<bool> held;
  int refused = 0;
  std::size_t next = 0;  // the next socket to open

  EventSocketFlood(std::uint16_t port, int count) : held(static_cast<std::size_t>(count), false) {
    for (int i = 0; i < count; ++i) sockets.push_back(std::make_unique<websocket::stream<tcp::socket>>(ioc));
    // Sixteen upgrades under way at a time: the door reclaims the oldest
    // unfinished request heads at its connection cap, and 140 clients
    // connecting together on a busy machine would lose some of theirs to
    // it before they are sent. The budget under test is the streams'.
    for (int worker = 0; worker < 16; ++worker) asio::co_spawn(ioc, open_next(port), asio::detached);
    // A refusal comes at once; an upgrade still unanswered after this long
    // is one the door let wait.
    ioc.run_for(10s);
  }
  std::size_t held_count() const { return static_cast<std::size_t>(std::count(held.begin(), held.end(), true)); }

  Task<void> open_next(std::uint16_t port) {
    while (next < sockets.size()) co_await open(port, next++);
  }

  Task<void> open(std::uint16_t port, std::size_t i) {
    websocket::stream<tcp::socket>& ws = *sockets[i];
    auto [cec] = co_await ws.next_layer().async_connect({asio::ip::make_address("127.0.0.1"), port}, use_tuple);
    if (cec) co_return;
    auto [hec] = co_await ws.async_handshake("127.0.0.1", "/v1/events", use_tuple);
    held[i] = !hec;
    if (hec == websocket::error::upgrade_declined) ++refused;
  }
};

TEST(HttpDoorFlood, IdleEventSocketsPastTheStreamBudgetAreRefusedAndTheDoorStaysOpen) {
  test::ApiWorld world;
  auto flood = std::make_unique<EventSocketFlood>(world.port(), 140);
  Outcomes o = ask(world, {});
  const bool in_time = ready(o.probe, o.offer);
  // A door that kept them out lets them in once the sockets go, so the
  // test ends either way.
  if (!in_time) flood.reset();
  ASSERT_TRUE(in_time);
  EXPECT_EQ(flood->held_count(), 32u);
  EXPECT_EQ(flood->refused, 140 - 32);
  EXPECT_EQ(o.probe.get(), 200u);
  const test::HttpReply offer = o.offer.get();
  ASSERT_EQ(offer.status, 200u) << offer.body;
  EXPECT_TRUE(phone_pairs(world, offer.body));

  // The refusal, as the desktop client reads it.
  const Headers upgrade = {{"connection", "Upgrade"},
                           {"upgrade", "websocket"},
                           {"sec-websocket-version", "13"},
                           {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  auto refusal = world.client()->request("GET", "/v1/events", upgrade);
  EXPECT_EQ(refusal.status, 503u);
  EXPECT_EQ(refusal.body, test::envelope("local_streams_full",
                                         "本机事件流和实时终端连接已达上限，请关闭不用的连接后再试。"));

  // A stream that ends gives its place back.
  const auto first_held = std::find(flood->held.begin(), flood->held.end(), true) - flood->held.begin();
  flood->sockets[static_cast<std::size_t>(first_held)]->next_layer().close();
  bool again = false;
  for (int attempt = 0; attempt < 1000 && !again; ++attempt) {
    again = !test::WsClient(world.port(), {}).error();
    if (!again) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(again);
}

// 250 connections that never finish their head (half send part of one,
// half nothing), with and without a local token: the token guard reads the
// head, so it cannot stand in front of this flood.
TEST(HttpDoorFlood, UnfinishedHeadsGiveWayToTheProbeTheOfferAndAPhone) {
  for (std::optional<std::string> token : {std::optional<std::string>(), std::optional<std::string>(std::string(40, 't'))}) {
    SCOPED_TRACE(token ? "with a token" : "without a token");
    test::ApiWorldOptions options;
    options.token = token;
    options.http.head_timeout = std::chrono::hours(1);
    test::ApiWorld world(options);
    asio::io_context ioc;
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> flood;
    for (int i = 0; i < 250; ++i) {
      flood.push_back(std::make_unique<asio::ip::tcp::socket>(ioc));
      flood.back()->connect({asio::ip::make_address("127.0.0.1"), world.port()});
      if (i % 2 == 0) asio::write(*flood.back(), asio::buffer(std::string_view("GET /api/devices HTTP/1.1\r\nHost: ")));
    }
    Headers with_token;
    if (token) with_token.emplace_back("x-tavrin-local-token", *token);
    Outcomes o = ask(world, with_token);
    const bool in_time = ready(o.probe, o.offer);
    if (!in_time) flood.clear();
    ASSERT_TRUE(in_time);
    EXPECT_EQ(o.probe.get(), 200u);
    const test::HttpReply offer = o.offer.get();
    ASSERT_EQ(offer.status, 200u) << offer.body;
    EXPECT_TRUE(phone_pairs(world, offer.body));
  }
}

// A POST head that announces a body it never sends.
constexpr std::string_view kStalledPost =
    "POST /api/devices/approve HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
    "Content-Length: 1000\r\n\r\n";

// The door filled with connections whose body never comes, opened behind
// an upload that trickles its body in small pieces (so that it is the
// oldest body of all): the probe and the offer are answered, and the
// upload, which keeps ahead of the door's minimum rate (10 KB a second
// against 4 KiB), is answered too. The body time limit is longer than the
// test, so only the door's rule can let a request in. The pieces come
// every 10 ms; a trickle's thread descheduled for a moment on a loaded
// machine falls behind its pace, but each second it keeps up adds to its
// lead.
TEST(HttpDoorFlood, StalledBodiesGiveWayToTheProbeWhileATrickledUploadSurvives) {
  test::ApiWorldOptions options;
  options.http.body_timeout = std::chrono::hours(1);
  test::ApiWorld world(options);
  const tcp::endpoint door(asio::ip::make_address("127.0.0.1"), world.port());
  asio::io_context ioc;

  // 10,000 bytes, 100 every 10 ms: a second of steady progress.
  const std::string body = [] {
    std::string b = R"({"deviceId":"not-a-device","approve":true})";
    b.resize(10'000, ' ');
    return b;
  }();
  tcp::socket upload(ioc);
  upload.connect(door);
  // Bounded: a door that never answers the upload fails the test.
  const timeval receive_timeout{20, 0};
  ::setsockopt(upload.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &receive_timeout, sizeof receive_timeout);
  asio::write(upload, asio::buffer("POST /api/devices/approve HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                   "application/json\r\nContent-Length: 10000\r\n\r\n" +
                                   body.substr(0, 100)));
  std::future<std::string> uploaded = std::async(std::launch::async, [&upload, &body] {
    for (std::size_t i = 100; i < body.size(); i += 100) {
      std::this_thread::sleep_for(10ms);
      boost::system::error_code ec;
      asio::write(upload, asio::buffer(body.data() + i, 100), ec);
      if (ec) return std::string("cut after ") + std::to_string(i) + " bytes: " + ec.message();
    }
    boost::asio::streambuf answer;
    boost::system::error_code ec;
    asio::read_until(upload, answer, "\r\n", ec);
    if (ec) return "no answer: " + ec.message();
    return std::string(asio::buffers_begin(answer.data()), asio::buffers_end(answer.data()));
  });

  std::vector<std::unique_ptr<tcp::socket>> flood;
  for (std::size_t i = 0; i < api::HttpServerOptions{}.max_connections; ++i) {
    flood.push_back(std::make_unique<tcp::socket>(ioc));
    flood.back()->connect(door);
    asio::write(*flood.back(), asio::buffer(kStalledPost));
  }
  // Every place held (the upload and all but one stalled body) before the
  // probe and the offer come: the door sets newcomers up whole requests
  // first, so a request that came while stalled bodies still waited for
  // their setup would take a free place rather than one of theirs.
  const std::size_t places = api::HttpServerOptions{}.max_connections;
  const auto held_by = std::chrono::steady_clock::now() + 10s;
  bool full = false;
  while (!(full = world.open_connections() >= places) && std::chrono::steady_clock::now() < held_by) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(full) << "the flood never held every place";
  Outcomes o = ask(world, {});
  const bool in_time = ready(o.probe, o.offer);
  const std::string upload_end = uploaded.get();
  if (!in_time) flood.clear();
  ASSERT_TRUE(in_time);
  EXPECT_EQ(o.probe.get(), 200u);
  EXPECT_EQ(o.offer.get().status, 200u);
  EXPECT_EQ(upload_end.rfind("HTTP/1.1 ", 0), 0u) << upload_end;
  // Stalled bodies gave way: closed, not answered. Every place was held by
  // a stalled body or the upload, so the first of the probe and the offer
  // to be let in took a stalled body's place (closed before the newcomer
  // was let in, so its end is already here). The second takes another
  // only when it comes while the first is still served: one that comes
  // after takes the place the first left, so one closed is all the door
  // owes. At most one gives way for each connection that came to the full
  // door while it kept up: the probe, the offer, and the last stalled body,
  // which the door had no place for and which keeps up for its first
  // moments (its head's bytes and the grace), so three at most; a door
  // that closed more would close stalled bodies for no one. Which ones is the door's to choose, the furthest
  // behind, and the loops read the flood's heads in no fixed order: not
  // necessarily the first connected.
  std::size_t closed = 0;
  for (const auto& socket : flood) {
    socket->non_blocking(true);
    std::array<char, 1> byte{};
    boost::system::error_code ec;
    EXPECT_EQ(socket->read_some(asio::buffer(byte), ec), 0u) << "a stalled body was answered";
    if (ec == asio::error::eof || ec == asio::error::connection_reset) ++closed;
  }
  EXPECT_GE(closed, 1u);
  EXPECT_LE(closed, 3u) << "stalled bodies were closed for no newcomer";
}

}  // namespace
}  // namespace dz
