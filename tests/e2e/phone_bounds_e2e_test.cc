// What one client can make the daemon hold on the unauthenticated session
// endpoint of a real `diverez serve`: connections that never finish their
// handshake are capped and dropped at the handshake deadline, and oversized frames end
// their sessions without being buffered; the daemon's resident memory is
// sampled throughout.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <thread>

#include "e2e/phone_world.h"
#include "e2ee_peer/handshake_gate.h"
#include "platform/use_tuple.h"

namespace dz {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Ended {
  bool connected = false;
  /// From just before the client sent its last message (or its upgrade
  /// request) to the end of the connection. The daemon starts its deadline
  /// only once it has that message, so this is never shorter than the
  /// deadline, however late the client's coroutine runs.
  std::chrono::milliseconds after{0};
  bool refused = false;
};

// At most 32 clients between connecting and finishing their upgrade at
// once. The HTTP door in front of the session endpoint (128 connections)
// reclaims the oldest unfinished request heads at its cap, so hundreds of
// clients connecting together on a busy machine lose some to it before
// they upgrade; the flood under test is the handshake's, behind the door.
class OpeningGate {
 public:
  explicit OpeningGate(asio::any_io_executor ex) : slots_(std::move(ex), 32) {}
  Task<void> enter() { co_await slots_.async_send(boost::system::error_code{}, asio::use_awaitable); }
  void leave() { slots_.try_receive([](boost::system::error_code) {}); }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> slots_;
};

Task<std::optional<websocket::stream<tcp::socket>>> open_socket(std::uint16_t port, std::string target) {
  websocket::stream<tcp::socket> ws(co_await asio::this_coro::executor);
  auto [cec] = co_await ws.next_layer().async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                                      use_tuple);
  if (cec) co_return std::nullopt;
  auto [hec] = co_await ws.async_handshake("127.0.0.1", target, use_tuple);
  if (hec) co_return std::nullopt;
  ws.binary(true);
  co_return std::move(ws);
}

// Upgrades, optionally sends a genuine handshake message 1 and takes
// message 2, then stalls until the daemon ends the connection.
Task<Ended> stall_in_handshake(std::uint16_t port, std::string target, bool send_message_1,
                               std::vector<std::uint8_t> desktop_key, OpeningGate& gate) {
  Ended out;
  co_await gate.enter();
  auto last_sent = Clock::now();
  auto ws = co_await open_socket(port, target);
  gate.leave();
  if (!ws) co_return out;
  out.connected = true;
  beast::flat_buffer buffer;
  if (send_message_1) {
    auto key = generate_static_keypair();
    auto initiator = new_pairing_initiator(*key, desktop_key);
    auto m1 = write_phone_prologue(*initiator);
    last_sent = Clock::now();
    auto [wec, wn] = co_await ws->async_write(asio::buffer(*m1), use_tuple);
    (void)wn;
    auto [rec, rn] = co_await ws->async_read(buffer, use_tuple);
    (void)rn;
    if (wec || rec) {
      // Left unanswered: the handshake budget was spent, or a newer
      // connection took this one's place first (before its message 1 was
      // written, when the write fails).
      out.after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last_sent);
      co_return out;
    }
    buffer.consume(buffer.size());
  }
  auto [ec, n] = co_await ws->async_read(buffer, use_tuple);
  (void)ec;
  (void)n;
  out.after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last_sent);
  co_return out;
}

// Sends one frame of `size` bytes as the first message; the daemon's close.
Task<Ended> send_oversized(std::uint16_t port, std::string target, std::size_t size) {
  Ended out;
  auto ws = co_await open_socket(port, target);
  if (!ws) co_return out;
  out.connected = true;
  ws->auto_fragment(false);
  std::vector<std::uint8_t> frame(size, 0x5A);
  auto [wec, wn] = co_await ws->async_write(asio::buffer(frame), use_tuple);
  (void)wn;
  beast::flat_buffer buffer;
  auto [ec, n] = co_await ws->async_read(buffer, use_tuple);
  (void)n;
  // The daemon either closes with "too big" while the client still writes
  // (the write breaks) or after taking the frame's bytes unread.
  out.refused = wec || (ec == websocket::error::closed && ws->reason().code == websocket::close_code::too_big);
  co_return out;
}

// Runs every client at once, each on a strand of its own, and samples the
// daemon's resident memory until all have ended. The peak growth in KiB.
std::int64_t run_all(test::PhoneWorld& world, std::vector<std::function<Task<Ended>()>> clients,
                     std::vector<Ended>& ended) {
  const std::int64_t before = world.daemon_rss_kib();
  std::vector<std::future<Ended>> pending;
  for (auto& make : clients) {
    pending.push_back(asio::co_spawn(asio::make_strand(world.runtime().executor()), make(), asio::use_future));
  }
  std::int64_t peak = before;
  // All are admitted at once and dropped within one handshake deadline;
  // this bound only keeps a daemon that never drops them from hanging the
  // test.
  const auto give_up = Clock::now() + 60s;
  for (auto& f : pending) {
    while (f.wait_for(50ms) != std::future_status::ready && Clock::now() < give_up) {
      peak = std::max(peak, world.daemon_rss_kib());
    }
    if (f.wait_for(0s) != std::future_status::ready) {
      ADD_FAILURE() << "a client did not end";
      std::abort();
    }
    ended.push_back(f.get());
  }
  peak = std::max(peak, world.daemon_rss_kib());
  return peak - before;
}

std::string session_target(test::PhoneWorld& world) {
  return "/v1/e2ee/session?routeId=" + world.offer().route_id;
}

// Half of the 500 send nothing after the upgrade, half stop after message 1,
// at serve's own limits. Upgraded sessions leave the HTTP door's count for
// the phone sessions' own cap, far above 500; the unfinished handshakes
// have a cap of their own (256), so the oldest make room for the newer
// ones at once, and those still held are dropped HANDSHAKE_FRAME_TIMEOUT
// (12 s) after their last message.
TEST(PhoneBoundsE2e, HandshakesThatNeverFinishAreDroppedAtTheDeadline) {
  test::PhoneWorld world;
  ASSERT_TRUE(world.ready());
  const std::string target = session_target(world);
  const std::vector<std::uint8_t> key = world.offer().desktop_key;
  OpeningGate gate(world.runtime().executor());
  std::vector<std::function<Task<Ended>()>> clients;
  for (int i = 0; i < 500; ++i) {
    const bool send_message_1 = i % 2 == 1;
    clients.push_back([&world, target, send_message_1, key, &gate] {
      return stall_in_handshake(world.port(), target, send_message_1, key, gate);
    });
  }
  std::vector<Ended> ended;
  const std::int64_t growth_kib = run_all(world, std::move(clients), ended);
  std::size_t at_deadline = 0;
  for (const Ended& e : ended) {
    ASSERT_TRUE(e.connected);
    EXPECT_LE(e.after, 20'000ms);
    if (e.after >= 11'500ms) ++at_deadline;
  }
  // Never more held to the deadline than the cap; the others were closed
  // for the newer ones (or their message 1 found the budget spent).
  EXPECT_GT(at_deadline, 0u);
  EXPECT_LE(at_deadline, HandshakeGateOptions{}.max_unfinished);
  // Each within 128 KiB (an admitted session's budget) stays under 62.5 MiB.
  EXPECT_LT(growth_kib, 64 * 1024) << "daemon grew by " << growth_kib << " KiB";
  // One summary of the timeouts, not a line per connection (the window of
  // 5 s opens with the first of them).
  EXPECT_TRUE(world.daemon().wait_for_output("E2EE sessions closed before admission code=handshake_timeout", 8s))
      << world.daemon().out();
  EXPECT_EQ(world.daemon().out().find("E2EE session closed"), std::string::npos);
}

// Sixteen 2 MB frames at once: each connection is ended from the frame
// header, and none of the frames is buffered by the daemon.
TEST(PhoneBoundsE2e, OversizedFramesEndTheirSessionsUnbuffered) {
  test::PhoneWorld world;
  ASSERT_TRUE(world.ready());
  const std::string target = session_target(world);
  std::vector<std::function<Task<Ended>()>> clients;
  for (int i = 0; i < 16; ++i) {
    clients.push_back([&world, target] { return send_oversized(world.port(), target, 2 * 1024 * 1024); });
  }
  std::vector<Ended> ended;
  const std::int64_t growth_kib = run_all(world, std::move(clients), ended);
  for (const Ended& e : ended) {
    ASSERT_TRUE(e.connected);
    EXPECT_TRUE(e.refused);
  }
  // Buffering them would take 32 MiB at the least.
  EXPECT_LT(growth_kib, 8 * 1024) << "daemon grew by " << growth_kib << " KiB";
}

}  // namespace
}  // namespace dz
