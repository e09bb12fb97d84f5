// The relay client against the test relay, with trivial peer sessions: the
// link's rules (ping at connect, the peer map, invalid frames, reconnects,
// a refused secret) and the peer transport's.
#include "remote_relay/remote_relay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "remote_relay/relay_test_world.h"
#include "test_support/run_task.h"

namespace dz {
namespace {

using namespace std::chrono_literals;
using relay::RelayFrameKind;
using test::bytes_of;
using test::RelayClientWorld;
using PeerId = std::array<std::uint8_t, 16>;

PeerId peer(std::uint8_t n) {
  PeerId id{};
  id.fill(n);
  return id;
}

// The next frame must be `kind` for `id` (with `payload` when given).
void expect_frame(test::TestRelay& relay, RelayFrameKind kind, const PeerId& id,
                  std::optional<std::string> payload = std::nullopt) {
  auto frame = relay.next_desktop_frame(5s);
  ASSERT_TRUE(frame.has_value()) << "no frame from the desktop";
  EXPECT_EQ(frame->kind, kind);
  EXPECT_EQ(frame->peer_id, id);
  if (payload) {
    EXPECT_EQ(frame->payload, bytes_of(*payload));
  }
}

// Opens `id` and sends it "echo" until the echo comes back. A task gives
// its place back a moment after its Close has gone out, so an Open sent
// on that Close can still find the place (or the id) taken: it is then
// refused with a Close and tried again.
bool open_when_free(test::TestRelay& relay, const PeerId& id) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    relay.send_frame(RelayFrameKind::Open, id);
    relay.send_frame(RelayFrameKind::Data, id, bytes_of("echo"));
    auto frame = relay.next_desktop_frame(2s);
    if (!frame || frame->peer_id != id) return false;
    if (frame->kind == RelayFrameKind::Data) return frame->payload == bytes_of("echo");
    // Refused: one Close for the Open and one for the Data after it, or one
    // for the Data alone when the ended task's entry was still there.
    while (auto more = relay.next_desktop_frame(100ms)) {
      if (more->peer_id != id || more->kind != RelayFrameKind::Close) return false;
    }
  }
  return false;
}

TEST(RelayClient, PingsAtConnectEchoesThroughAPeerAndClosesIt) {
  RelayClientWorld world;
  std::atomic<int> sessions{0};
  world.start([&](PeerTransport& t) {
    ++sessions;
    return test::echo_session(t);
  });
  ASSERT_TRUE(world.relay().wait_for_desktop_links(1, 5s));
  ASSERT_TRUE(world.log().wait_for("remote opaque relay connected", 5s));
  EXPECT_TRUE(world.settings().connected());
  // The first ping goes out as soon as the link is up, not 20 s later.
  EXPECT_TRUE(world.relay().wait_for_pings(1, 3s));

  world.relay().send_frame(RelayFrameKind::Open, peer(1));
  world.relay().send_frame(RelayFrameKind::Data, peer(1), bytes_of("hello"));
  expect_frame(world.relay(), RelayFrameKind::Data, peer(1), "hello");
  // A second Open for a live id starts nothing.
  world.relay().send_frame(RelayFrameKind::Open, peer(1));
  world.relay().send_frame(RelayFrameKind::Data, peer(1), bytes_of("again"));
  expect_frame(world.relay(), RelayFrameKind::Data, peer(1), "again");
  EXPECT_EQ(sessions.load(), 1);
  // The relay's Close ends the session's input; its end closes the peer.
  world.relay().send_frame(RelayFrameKind::Close, peer(1));
  expect_frame(world.relay(), RelayFrameKind::Close, peer(1));
  // Data for an id that is not (or no longer) open draws a Close.
  world.relay().send_frame(RelayFrameKind::Data, peer(1), bytes_of("late"));
  expect_frame(world.relay(), RelayFrameKind::Close, peer(1));
  world.relay().send_frame(RelayFrameKind::Data, peer(9), bytes_of("never opened"));
  expect_frame(world.relay(), RelayFrameKind::Close, peer(9));
  EXPECT_EQ(world.log().occurrences("remote E2EE peer closed"), 0);
}

TEST(RelayClient, APeerThatDoesNotReadIsDroppedAtTheSixtyFifthFrame) {
  RelayClientWorld world;
  std::atomic<bool> gate{false};
  std::atomic<int> read{-1};
  world.start([&](PeerTransport& t) -> Task<Result<void, PeerSessionError>> {
    boost::asio::steady_timer poll(co_await boost::asio::this_coro::executor);
    while (!gate) {
      poll.expires_after(5ms);
      co_await poll.async_wait(boost::asio::use_awaitable);
    }
    int n = 0;
    for (;;) {
      auto frame = co_await t.next_frame();
      if (!frame || !frame->has_value()) break;
      ++n;
    }
    read = n;
    co_return Result<void, PeerSessionError>{};
  });
  ASSERT_TRUE(world.relay().wait_for_desktop_links(1, 5s));
  world.relay().send_frame(RelayFrameKind::Open, peer(2));
  for (int i = 0; i < 65; ++i) world.relay().send_frame(RelayFrameKind::Data, peer(2), bytes_of(std::to_string(i)));
  expect_frame(world.relay(), RelayFrameKind::Close, peer(2));
  // The session still reads the 64 queued payloads, then sees its end.
  gate = true;
  for (int i = 0; i < 500 && read < 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(read.load(), 64);
  // The link itself was not touched.
  EXPECT_EQ(world.relay().desktop_links(), 1);
}

// The handshake's part after message 1: "message 2", nothing for the
// next payload (message 3), then an echo.
Task<Result<void, PeerSessionError>> answer_then_echo(PeerTransport& t) {
  (void)co_await t.send_frame(bytes_of("message 2"));
  auto third = co_await t.next_frame();
  if (!third || !third->has_value()) co_return Result<void, PeerSessionError>{};
  co_return co_await test::echo_session(t);
}

// A session that plays the handshake's part: "message 2" for the first
// payload, nothing for the second (message 3), then an echo.
Task<Result<void, PeerSessionError>> handshake_then_echo(PeerTransport& t) {
  auto first = co_await t.next_frame();
  if (!first || !first->has_value()) co_return Result<void, PeerSessionError>{};
  co_return co_await answer_then_echo(t);
}

// Opens `id` and takes it through the handshake and one echo.
void pass_handshake(test::TestRelay& relay, const PeerId& id) {
  relay.send_frame(RelayFrameKind::Open, id);
  relay.send_frame(RelayFrameKind::Data, id, bytes_of("message 1"));
  expect_frame(relay, RelayFrameKind::Data, id, "message 2");
  relay.send_frame(RelayFrameKind::Data, id, bytes_of("message 3"));
  relay.send_frame(RelayFrameKind::Data, id, bytes_of("echo"));
  expect_frame(relay, RelayFrameKind::Data, id, "echo");
}

// With room for two peers, both past their handshake: a third Open is
// answered with a Close at once and starts nothing. A peer the relay closed
// keeps its place until its session has ended; a session that ends by
// itself frees its place and its id (the relay was told with its Close),
// so a later Open for it starts anew.
TEST(RelayClient, PeersBeyondTheLimitOfFinishedHandshakesAreClosedAtOnceAndEndedOnesMakeRoom) {
  RelayClientWorld world;
  world.use_limits({.max_peers = 2});
  std::atomic<int> sessions{0};
  std::atomic<bool> release{false};
  world.start([&](PeerTransport& t) -> Task<Result<void, PeerSessionError>> {
    ++sessions;
    for (;;) {
      auto frame = co_await t.next_frame();
      if (!frame || !frame->has_value()) break;
      // "bye" ends the session by itself; the rest comes back.
      if (**frame == bytes_of("bye")) co_return Result<void, PeerSessionError>{};
      (void)co_await t.send_frame(std::move(**frame));
    }
    // Input ended (the relay closed the peer): hold on until released.
    boost::asio::steady_timer poll(co_await boost::asio::this_coro::executor);
    while (!release) {
      poll.expires_after(5ms);
      co_await poll.async_wait(boost::asio::use_awaitable);
    }
    co_return Result<void, PeerSessionError>{};
  });
  ASSERT_TRUE(world.relay().wait_for_desktop_links(1, 5s));
  for (std::uint8_t p : {1, 2}) {
    world.relay().send_frame(RelayFrameKind::Open, peer(p));
    world.relay().send_frame(RelayFrameKind::Data, peer(p), bytes_of("message 1"));
    world.relay().send_frame(RelayFrameKind::Data, peer(p), bytes_of("message 3"));
    expect_frame(world.relay(), RelayFrameKind::Data, peer(p), "message 1");
    expect_frame(world.relay(), RelayFrameKind::Data, peer(p), "message 3");
  }
  world.relay().send_frame(RelayFrameKind::Open, peer(3));
  expect_frame(world.relay(), RelayFrameKind::Close, peer(3));
  world.relay().send_frame(RelayFrameKind::Data, peer(1), bytes_of("echo"));
  expect_frame(world.relay(), RelayFrameKind::Data, peer(1), "echo");
  EXPECT_EQ(sessions.load(), 2);

  // Closed by the relay, peer 2's session still holds on: no room yet.
  world.relay().send_frame(RelayFrameKind::Close, peer(2));
  world.relay().send_frame(RelayFrameKind::Open, peer(4));
  expect_frame(world.relay(), RelayFrameKind::Close, peer(4));
  release = true;
  expect_frame(world.relay(), RelayFrameKind::Close, peer(2));
  // Its task gone, the place is free again.
  EXPECT_TRUE(open_when_free(world.relay(), peer(5)));

  // Peer 1 ends by itself; the relay never closes it, yet its place and
  // its id are free: the same id opens a new session.
  world.relay().send_frame(RelayFrameKind::Data, peer(1), bytes_of("bye"));
  expect_frame(world.relay(), RelayFrameKind::Close, peer(1));
  const int before = sessions.load();
  EXPECT_TRUE(open_when_free(world.relay(), peer(1)));
  EXPECT_EQ(sessions.load(), before + 1);
  EXPECT_EQ(world.log().occurrences("remote relay peer limit reached"), 1);
  EXPECT_EQ(world.relay().desktop_links(), 1);
}

// The phone's "message 2" and the evicted peer's Close, in either order.
void expect_answer_and_eviction(test::TestRelay& relay, const PeerId& phone, const PeerId& evicted) {
  bool answered = false;
  bool closed = false;
  for (int i = 0; i < 2; ++i) {
    auto frame = relay.next_desktop_frame(5s);
    ASSERT_TRUE(frame.has_value()) << "answered " << answered << ", evicted " << closed;
    if (frame->kind == RelayFrameKind::Data) {
      EXPECT_EQ(frame->peer_id, phone);
      EXPECT_EQ(frame->payload, bytes_of("message 2"));
      answered = true;
    } else {
      EXPECT_EQ(frame->peer_id, evicted);
      closed = true;
    }
  }
  EXPECT_TRUE(answered && closed);
}

PeerId numbered_peer(std::uint8_t kind, int n) {
  PeerId id{};
  id[0] = kind;
  std::memcpy(id.data() + 1, &n, sizeof n);
  return id;
}

// At serve's limit of peers, held by one phone past its handshake and
// silent peers: a new phone's Open takes the oldest silent peer's place
// (that peer gets its Close) and the phone gets its message 2 at once, with
// no Close first. A flood of Opens later evicts every silent peer and the
// flood's own, oldest first, and never a phone past its handshake.
TEST(RelayClient, AtThePeerLimitAnOpenEvictsTheOldestPeerStillOnItsHandshake) {
  RelayClientWorld world;
  world.start(handshake_then_echo);
  ASSERT_TRUE(world.relay().wait_for_desktop_links(1, 5s));
  const PeerId old_phone = peer(0xA1);
  pass_handshake(world.relay(), old_phone);
  for (int i = 0; i < static_cast<int>(remote_relay::kMaxRelayPeers) - 1; ++i) {
    world.relay().send_frame(RelayFrameKind::Open, numbered_peer(0x51, i));
  }
  const PeerId phone = peer(0xA2);
  const auto opened = std::chrono::steady_clock::now();
  world.relay().send_frame(RelayFrameKind::Open, phone);
  world.relay().send_frame(RelayFrameKind::Data, phone, bytes_of("message 1"));
  // The phone's message 2 and the oldest silent peer's Close, in either
  // order (Data goes first when both wait); never a Close for the phone.
  expect_answer_and_eviction(world.relay(), phone, numbered_peer(0x51, 0));
  EXPECT_LT(std::chrono::steady_clock::now() - opened, 1s);
  world.relay().send_frame(RelayFrameKind::Data, phone, bytes_of("message 3"));
  world.relay().send_frame(RelayFrameKind::Data, phone, bytes_of("echo"));
  expect_frame(world.relay(), RelayFrameKind::Data, phone, "echo");

  // More Opens than places: the silent peers left go first, then the
  // flood's oldest; the two phones stay.
  constexpr int kFlood = static_cast<int>(remote_relay::kMaxRelayPeers) + 44;
  for (int i = 0; i < kFlood; ++i) world.relay().send_frame(RelayFrameKind::Open, numbered_peer(0x52, i));
  world.relay().send_frame(RelayFrameKind::Data, phone, bytes_of("still here"));
  world.relay().send_frame(RelayFrameKind::Data, old_phone, bytes_of("me too"));
  std::vector<PeerId> closed;
  int echoes = 0;
  while (echoes < 2 || closed.size() < static_cast<std::size_t>(kFlood)) {
    auto frame = world.relay().next_desktop_frame(5s);
    ASSERT_TRUE(frame.has_value()) << closed.size() << " Closes, " << echoes << " echoes";
    if (frame->kind == RelayFrameKind::Data) {
      ASSERT_TRUE(frame->peer_id == phone || frame->peer_id == old_phone);
      ++echoes;
    } else {
      ASSERT_NE(frame->peer_id, phone);
      ASSERT_NE(frame->peer_id, old_phone);
      closed.push_back(frame->peer_id);
    }
  }
  std::vector<PeerId> expected;
  for (int i = 1; i < static_cast<int>(remote_relay::kMaxRelayPeers) - 1; ++i) expected.push_back(numbered_peer(0x51, i));
  for (int i = 0; expected.size() < static_cast<std::size_t>(kFlood); ++i) expected.push_back(numbered_peer(0x52, i));
  // A thousand ids print as a wall: name the first that differs.
  const auto name = [](const PeerId& id) {
    int n = 0;
    std::memcpy(&n, id.data() + 1, sizeof n);
    return std::to_string(id[0]) + "#" + std::to_string(n);
  };
  const auto differs = std::mismatch(closed.begin(), closed.end(), expected.begin(), expected.end());
  if (differs.first != closed.end() || differs.second != expected.end()) {
    std::string wanted = "none";
    if (differs.second != expected.end()) {
      const auto came = std::find(closed.begin(), closed.end(), *differs.second);
      wanted = name(*differs.second) + (came == closed.end() ? ", which never came"
                                                             : ", which came at " + std::to_string(came - closed.begin()));
    }
    ADD_FAILURE() << "Close " << (differs.first - closed.begin()) << " of " << closed.size() << " is "
                  << (differs.first == closed.end() ? "missing" : name(*differs.first)) << ", expected " << wanted;
  }
  EXPECT_FALSE(world.relay().next_desktop_frame(200ms).has_value());
  EXPECT_EQ(world.log().occurrences("remote relay peer limit reached"), 0);
}

// At the limit the unfinished peer whose handshake has stood still longest
// gives way, the session's steps counted as the phone's: with room for two,
// a phone answered before a silent peer opened goes first; then a silent
// peer goes before one whose message 1 came after its Open, which finishes
// its handshake.
TEST(RelayClient, AtThePeerLimitThePeerWhoseHandshakeStoodStillLongestGivesWay) {
  RelayClientWorld world;
  world.use_limits({.max_peers = 2});
  world.start(handshake_then_echo);
  test::TestRelay& relay = world.relay();
  ASSERT_TRUE(relay.wait_for_desktop_links(1, 5s));
  const PeerId answered = peer(0xB1);
  relay.send_frame(RelayFrameKind::Open, answered);
  relay.send_frame(RelayFrameKind::Data, answered, bytes_of("message 1"));
  expect_frame(relay, RelayFrameKind::Data, answered, "message 2");
  const PeerId phone = peer(0xB2);
  relay.send_frame(RelayFrameKind::Open, phone);
  const PeerId silent = peer(0xB3);
  relay.send_frame(RelayFrameKind::Open, silent);
  expect_frame(relay, RelayFrameKind::Close, answered);

  relay.send_frame(RelayFrameKind::Data, phone, bytes_of("message 1"));
  expect_frame(relay, RelayFrameKind::Data, phone, "message 2");
  relay.send_frame(RelayFrameKind::Open, peer(0xB4));
  expect_frame(relay, RelayFrameKind::Close, silent);
  relay.send_frame(RelayFrameKind::Data, phone, bytes_of("message 3"));
  relay.send_frame(RelayFrameKind::Data, phone, bytes_of("echo"));
  expect_frame(relay, RelayFrameKind::Data, phone, "echo");
  EXPECT_FALSE(relay.next_desktop_frame(200ms).has_value());
}

// Peers whose message 1 waits for its turn of the handshake budget hold
// none of the link's places and are not evicted by Opens: with room for
// two, six such peers wait while silent newcomers take the two places
// from one another, and every waiting peer is answered once its turn
// comes. A waiting peer that is sent Data past its small budget is closed.
TEST(RelayClient, PeersWaitingForTheirTurnHoldNoPlaceAndOpensDoNotEvictThem) {
  RelayClientWorld world;
  world.use_limits({.max_peers = 2});
  std::atomic<int> waiting{0};
  std::atomic<bool> turn{false};
  world.start([&](PeerTransport& t) -> Task<Result<void, PeerSessionError>> {
    auto first = co_await t.next_frame();
    if (!first || !first->has_value()) co_return Result<void, PeerSessionError>{};
    t.waiting_for_turn(true);
    ++waiting;
    while (!turn) {
      if (co_await t.leaves_before(std::chrono::steady_clock::now() + 10ms)) {
        t.waiting_for_turn(false);
        co_return Result<void, PeerSessionError>{};
      }
    }
    t.waiting_for_turn(false);
    co_return co_await answer_then_echo(t);
  });
  test::TestRelay& relay = world.relay();
  ASSERT_TRUE(relay.wait_for_desktop_links(1, 5s));
  constexpr int kWaiting = 6;
  // One after another: a peer still owes its message 1 (and holds a place)
  // until its session has read it, so one opened while the two before it
  // had not yet would evict the older.
  for (int i = 0; i < kWaiting; ++i) {
    relay.send_frame(RelayFrameKind::Open, numbered_peer(0x61, i));
    relay.send_frame(RelayFrameKind::Data, numbered_peer(0x61, i), bytes_of("message 1"));
    ASSERT_TRUE(test::eventually_blocking([&] { return waiting == i + 1; }, 5s)) << waiting << " waiting";
  }
  // Silent newcomers: the places are theirs, the oldest evicted for each.
  for (int i = 0; i < 4; ++i) relay.send_frame(RelayFrameKind::Open, numbered_peer(0x62, i));
  expect_frame(relay, RelayFrameKind::Close, numbered_peer(0x62, 0));
  expect_frame(relay, RelayFrameKind::Close, numbered_peer(0x62, 1));
  // Data for a waiting peer past its budget closes it.
  relay.send_frame(RelayFrameKind::Data, numbered_peer(0x61, 0), std::vector<std::uint8_t>(2'000, 0x55));
  expect_frame(relay, RelayFrameKind::Close, numbered_peer(0x61, 0));
  turn = true;
  std::vector<PeerId> answered;
  for (int i = 1; i < kWaiting; ++i) {
    auto frame = relay.next_desktop_frame(5s);
    ASSERT_TRUE(frame.has_value()) << answered.size() << " answered";
    EXPECT_EQ(frame->kind, RelayFrameKind::Data);
    EXPECT_EQ(frame->payload, bytes_of("message 2"));
    answered.push_back(frame->peer_id);
  }
  std::sort(answered.begin(), answered.end());
  std::vector<PeerId> expected;
  for (int i = 1; i < kWaiting; ++i) expected.push_back(numbered_peer(0x61, i));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(answered, expected);
  EXPECT_FALSE(relay.next_desktop_frame(200ms).has_value());
}

// Opens at once, far beyond the limit, each after the 256th evicting the
// oldest: every evicted peer gets its Close, none is dropped, and a phone
// that opens afterwards is served. The evictions are logged as counted
// summaries: the first at once, the rest a line a window. (4,000 rather
// than the 20,000 of the flood benchmark: each Open starts a session, slow
// under the sanitizers; the Close lane fills all the same, as the link
// reads Opens faster than it writes Closes.)
TEST(RelayClient, EveryPeerEvictedByAFloodOfOpensGetsItsCloseAndTheyAreLoggedAsSummaries) {
  RelayClientWorld world;
  constexpr auto kWindow = 300ms;
  world.use_timers({.eviction_summary = kWindow});
  const auto began = std::chrono::steady_clock::now();
  world.start(handshake_then_echo);
  ASSERT_TRUE(world.relay().wait_for_desktop_links(1, 5s));
  constexpr int kOpens = 4'000;
  for (int i = 0; i < kOpens; ++i) world.relay().send_frame(RelayFrameKind::Open, numbered_peer(0x53, i));
  const int evicted = kOpens - static_cast<int>(remote_relay::kMaxRelayPeers);
  std::vector<std::uint8_t> closed(kOpens, 0);
  for (int n = 0; n < evicted; ++n) {
    auto frame = world.relay().next_desktop_frame(10s);
    ASSERT_TRUE(frame.has_value()) << n << " of " << evicted << " Closes came";
    ASSERT_EQ(frame->kind, RelayFrameKind::Close);
    int i = 0;
    std::memcpy(&i, frame->peer_id.data() + 1, sizeof i);
    ASSERT_LT(i, evicted);
    EXPECT_EQ(closed[i]++, 0) << "a second Close for peer " << i;
  }
  const PeerId phone = peer(0xA3);
  world.relay().send_frame(RelayFrameKind::Open, phone);
  world.relay().send_frame(RelayFrameKind::Data, phone, bytes_of("message 1"));
  expect_answer_and_eviction(world.relay(), phone, numbered_peer(0x53, evicted));

  const std::string line = "WARN remote relay peers evicted count=";
  auto counted = [&] {
    const std::string text = world.log().text();
    int sum = 0;
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
      sum += std::stoi(text.substr(at + line.size()));
    }
    return sum;
  };
  ASSERT_TRUE(test::eventually_blocking([&] { return counted() >= evicted + 1; }, 10s)) << world.log().text();
  const auto windows = (std::chrono::steady_clock::now() - began) / kWindow + 1;
  const std::string text = world.log().text();
  EXPECT_EQ(counted(), evicted + 1) << text;
  EXPECT_NE(text.find(line + "1\n"), std::string::npos) << text;
  EXPECT_LE(world.log().occurrences(line), windows + 1) << text;
}

// A relay that stops reading while it pours big Data frames at peers on
// their handshakes: each such peer holds at most its budget (the first big
// frame overflows it and the relay gets its Close), while a phone past its
// handshake keeps whole payloads. What the sessions find in their queues,
// once let read, is what the daemon held.
TEST(RelayClient, ARelayThatStopsReadingCannotMakePeersOnTheirHandshakeHoldMoreThanTheirBudget) {
  test::TestRelayOptions options;
  options.silent = true;
  RelayClientWorld world(options);
  constexpr int kPeers = 64;
  constexpr int kBigFrames = 4;
  const std::vector<std::uint8_t> big(relay::kMaxRelayPayloadBytes, 0x42);
  const PeerId marker = peer(0xEE);
  const PeerId phone = peer(0xA4);
  std::atomic<bool> marker_seen{false};
  std::atomic<bool> phone_past_handshake{false};
  std::atomic<bool> let_read{false};
  std::mutex mu;
  std::vector<std::size_t> held;  // bytes after message 1, per peer on its handshake
  std::size_t phone_held = 0;
  world.start([&](PeerTransport& t) -> Task<Result<void, PeerSessionError>> {
    auto first = co_await t.next_frame();
    if (!first || !first->has_value()) co_return Result<void, PeerSessionError>{};
    if (**first == bytes_of("marker")) {
      marker_seen = true;
      co_return Result<void, PeerSessionError>{};
    }
    const bool is_phone = **first == bytes_of("phone message 1");
    if (is_phone) {
      (void)co_await t.next_frame();
      phone_past_handshake = true;
    }
    boost::asio::steady_timer poll(co_await boost::asio::this_coro::executor);
    while (!let_read) {
      poll.expires_after(5ms);
      co_await poll.async_wait(boost::asio::use_awaitable);
    }
    // A peer on its handshake reads to its end (its overflow closed it);
    // the phone, never closed, reads what it was sent.
    std::size_t bytes = 0;
    for (int n = 0; !is_phone || n < kBigFrames; ++n) {
      auto frame = co_await t.next_frame();
      if (!frame || !frame->has_value()) break;
      bytes += (*frame)->size();
    }
    std::lock_guard lock(mu);
    (is_phone ? phone_held : held.emplace_back()) = bytes;
    co_return Result<void, PeerSessionError>{};
  });
  ASSERT_TRUE(world.relay().wait_for_desktop_links(1, 5s));
  world.relay().send_frame(RelayFrameKind::Open, phone);
  world.relay().send_frame(RelayFrameKind::Data, phone, bytes_of("phone message 1"));
  world.relay().send_frame(RelayFrameKind::Data, phone, bytes_of("phone message 3"));
  for (int i = 0; i < 500 && !phone_past_handshake; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(phone_past_handshake);
  for (int i = 0; i < kPeers; ++i) {
    world.relay().send_frame(RelayFrameKind::Open, numbered_peer(0x54, i));
    world.relay().send_frame(RelayFrameKind::Data, numbered_peer(0x54, i), bytes_of("message 1"));
  }
  for (int f = 0; f < kBigFrames; ++f) {
    for (int i = 0; i < kPeers; ++i) world.relay().send_frame(RelayFrameKind::Data, numbered_peer(0x54, i), big);
    world.relay().send_frame(RelayFrameKind::Data, phone, big);
  }
  // Frames are handled in order: once the marker's session has its
  // payload, every frame before it has been queued or refused.
  world.relay().send_frame(RelayFrameKind::Open, marker);
  world.relay().send_frame(RelayFrameKind::Data, marker, bytes_of("marker"));
  for (int i = 0; i < 3000 && !marker_seen; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(marker_seen);
  let_read = true;
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard lock(mu);
      if (held.size() == kPeers && phone_held > 0) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(held.size(), static_cast<std::size_t>(kPeers));
  for (std::size_t bytes : held) EXPECT_LE(bytes + 2 * remote_relay::kInboxPayloadOverhead, remote_relay::kUnadmittedInboxBytes);
  EXPECT_EQ(phone_held, kBigFrames * big.size());
}

// A session's start runs in a handler of its own, never inside the link's
// reader: a relay's burst of Opens would otherwise run every session's
// start in turn on the link's strand, with the frames behind them (another
// phone's among them) waiting. Here the first session's start holds its
// thread until the link has answered the relay's next frame.
TEST(RelayClient, APeerSessionStartsOutsideTheLinksReader) {
  RelayClientWorld world;
  std::promise<void> answered;
  std::shared_future<void> released = answered.get_future().share();
  std::atomic<int> held{0};
  world.start([&, released](PeerTransport& t) {
    if (held++ == 0) (void)released.wait_for(10s);
    return test::echo_session(t);
  });
  ASSERT_TRUE(world.relay().wait_for_desktop_links(1, 5s));
  world.relay().send_frame(RelayFrameKind::Open, peer(1));
  world.relay().send_frame(RelayFrameKind::Data, peer(9), bytes_of("never opened"));
  auto frame = world.relay().next_desktop_frame(5s);
  answered.set_value();
  ASSERT_TRUE(frame.has_value()) << "the link did not read on while a session started";
  EXPECT_EQ(frame->kind, RelayFrameKind::Close);
  EXPECT_EQ(frame->peer_id, peer(9));
  // The held session then runs as any other. Its start is counted only
  // here: posted apart from the reader, it may come after the link's
  // answer (another thread of the runtime takes it), and then it is not
  // held at all.
  world.relay().send_frame(RelayFrameKind::Data, peer(1), bytes_of("hello"));
  expect_frame(world.relay(), RelayFrameKind::Data, peer(1), "hello");
  EXPECT_EQ(held.load(), 1);
}

// With a loop per worker, every peer's session runs on the loop the client
// was started on (the first loop; each session on a strand of its own),
// and none on the link's loop, which is a thread of its own: what a relay
// makes the daemon do, its peers' sessions included, stays on those two
// threads, so a relay that opens and drops peers in a loop holds at most
// one loop besides the link's, and the link's reader never waits in a
// queue behind the session steps it started.
TEST(RelayClient, PeerSessionsRunOnTheFirstLoopAndNeverOnTheLinksLoop) {
  RelayClientWorld world;
  world.use_loops(Runtime::Loops::per_worker);
  std::mutex mu;
  std::vector<std::thread::id> threads;
  world.start([&](PeerTransport& t) {
    {
      std::lock_guard lock(mu);
      threads.push_back(std::this_thread::get_id());
    }
    return test::echo_session(t);
  });
  ASSERT_TRUE(world.relay().wait_for_desktop_links(1, 5s));
  ASSERT_EQ(world.runtime().loop_count(), 2u);
  auto thread_of = [](const Executor& loop) {
    return boost::asio::post(loop, boost::asio::use_future([] { return std::this_thread::get_id(); })).get();
  };
  const std::thread::id first_loop_thread = thread_of(world.runtime().loop_executor(0));
  const std::thread::id link_thread = thread_of(link_loop(world.runtime().executor()));
  ASSERT_NE(first_loop_thread, link_thread) << "a per-worker runtime of two workers has a link loop of its own";
  for (int i = 1; i <= 4; ++i) {
    world.relay().send_frame(RelayFrameKind::Open, peer(i));
    world.relay().send_frame(RelayFrameKind::Data, peer(i), bytes_of("hello"));
    expect_frame(world.relay(), RelayFrameKind::Data, peer(i), "hello");
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(threads.size(), 4u);
  for (const std::thread::id& thread : threads) EXPECT_EQ(thread, first_loop_thread);
}

TEST(RelayClient, ThePeerTransportRefusesBadSizesAndClosesOnce) {
  RelayClientWorld world;
  std::atomic<int> oversized{-1};
  std::atomic<int> empty{-1};
  std::atomic<int> after_end{-1};
  world.start([&](PeerTransport& t) -> Task<Result<void, PeerSessionError>> {
    auto first = co_await t.next_frame();
    (void)first;
    auto big = co_await t.send_frame(std::vector<std::uint8_t>(relay::kMaxRelayPayloadBytes + 1, 7));
    oversized = big ? -2 : static_cast<int>(big.error());
    auto none = co_await t.send_frame({});
    empty = none ? -2 : static_cast<int>(none.error());
    (void)co_await t.close();
    (void)co_await t.close();
    // Once the link is gone, sends fail as closed.
    auto end = co_await t.next_frame();
    (void)end;
    auto late = co_await t.send_frame(bytes_of("late"));
    after_end = late ? -2 : static_cast<int>(late.error());
    co_return Result<void, PeerSessionError>{};
  });
  ASSERT_TRUE(world.relay().wait_for_desktop_links(1, 5s));
  world.relay().send_frame(RelayFrameKind::Open, peer(3));
  world.relay().send_frame(RelayFrameKind::Data, peer(3), bytes_of("go"));
  expect_frame(world.relay(), RelayFrameKind::Close, peer(3));
  // One Close only, though close() ran three times (twice by the session,
  // once by the peer task).
  EXPECT_FALSE(world.relay().next_desktop_frame(300ms).has_value());
  EXPECT_EQ(oversized.load(), static_cast<int>(PeerTransportError::Failed));
  EXPECT_EQ(empty.load(), static_cast<int>(PeerTransportError::Failed));
  world.relay().drop_desktop();
  for (int i = 0; i < 500 && after_end < 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(after_end.load(), static_cast<int>(PeerTransportError::Closed));
}

// Each of these ends the link as invalid_frame; the client comes back.
TEST(RelayClient, AnInvalidMessageDropsTheLinkAndItReconnects) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    bool text;
  };
  std::vector<std::uint8_t> huge_length(22 + 5, 0);
  huge_length[0] = 1;
  huge_length[1] = 2;  // Data
  huge_length[18] = huge_length[19] = huge_length[20] = huge_length[21] = 0xFF;
  const Case cases[] = {
      {"a text message", bytes_of("hello"), true},
      {"a length field of 0xFFFFFFFF over a short body", huge_length, false},
      {"21 bytes", std::vector<std::uint8_t>(21, 1), false},
  };
  RelayClientWorld world;
  world.start(test::echo_session);
  int links = 1;
  ASSERT_TRUE(world.relay().wait_for_desktop_links(links, 5s));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    world.relay().send_to_desktop(c.bytes, c.text);
    ASSERT_TRUE(world.relay().wait_for_desktop_links(++links, 5s));
    EXPECT_EQ(world.log().occurrences("remote relay connection failed code=invalid_frame"), links - 1);
    // A link that was up resets the back-off: the next attempt waits 250 ms.
    auto up = world.relay().link_up_times();
    auto down = world.relay().link_down_times();
    ASSERT_EQ(down.size() + 1, up.size());
    EXPECT_GE(up.back() - down.back(), 240ms);
    EXPECT_LT(up.back() - down.back(), 2s);
  }
}

// A session's end that anyone could cause was counted by the session and
// is not logged again; any other error end gets one line of its own.
TEST(RelayClient, APeerSessionsErrorIsLoggedOnceUnlessTheSessionCountedIt) {
  RelayClientWorld world;
  world.start([](PeerTransport& t) -> Task<Result<void, PeerSessionError>> {
    auto frame = co_await t.next_frame();
    if (frame && *frame && **frame == bytes_of("anonymous")) {
      co_return fail(PeerSessionError::handshake_timeout().mark_before_authentication());
    }
    co_return fail(PeerSessionError::device(DeviceRegistryError::persistence("disk I/O error")));
  });
  ASSERT_TRUE(world.relay().wait_for_desktop_links(1, 5s));
  world.relay().send_frame(RelayFrameKind::Open, peer(1));
  world.relay().send_frame(RelayFrameKind::Data, peer(1), bytes_of("anonymous"));
  expect_frame(world.relay(), RelayFrameKind::Close, peer(1));
  world.relay().send_frame(RelayFrameKind::Open, peer(2));
  world.relay().send_frame(RelayFrameKind::Data, peer(2), bytes_of("store"));
  expect_frame(world.relay(), RelayFrameKind::Close, peer(2));
  // Each line is written before its peer's Close is queued.
  EXPECT_EQ(world.log().occurrences("remote E2EE peer closed"), 1) << world.log().text();
  EXPECT_EQ(world.log().occurrences("remote E2EE peer closed code=device_failed"), 1) << world.log().text();
}

TEST(RelayClient, AWrongSecretIsConnectFailedAndRetried) {
  RelayClientWorld world;
  world.start(test::echo_session, "wrong-secret-0123456789abcdefghijklmnop");
  // 0, 250 and 750 ms: three attempts within a second.
  ASSERT_TRUE(world.log().wait_for("remote relay connection failed code=connect_failed", 5s, 3));
  EXPECT_EQ(world.relay().desktop_links(), 0);
  EXPECT_GE(world.relay().refused_handshakes(), 3);
  EXPECT_FALSE(world.settings().connected());
  EXPECT_EQ(world.log().occurrences("remote opaque relay connected"), 0);
}

TEST(RelayClient, TheLinksEndEndsEveryPeer) {
  RelayClientWorld world;
  std::atomic<int> started{0};
  std::atomic<int> ended{0};
  world.start([&](PeerTransport& t) -> Task<Result<void, PeerSessionError>> {
    ++started;
    auto frame = co_await t.next_frame();
    (void)frame;
    ++ended;
    co_return fail(PeerSessionError::connection_closed());
  });
  ASSERT_TRUE(world.relay().wait_for_desktop_links(1, 5s));
  world.relay().send_frame(RelayFrameKind::Open, peer(4));
  world.relay().send_frame(RelayFrameKind::Open, peer(5));
  for (int i = 0; i < 500 && started < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(started.load(), 2);
  world.relay().drop_desktop();
  ASSERT_TRUE(world.log().wait_for("remote E2EE peer closed code=connection_closed", 5s, 2)) << world.log().text();
  EXPECT_EQ(ended.load(), 2);
  EXPECT_TRUE(world.relay().wait_for_desktop_links(2, 5s));
}

}  // namespace
}  // namespace dz
