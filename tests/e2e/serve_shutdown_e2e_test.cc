// `diverez serve` stopped by SIGTERM or SIGINT while every door holds
// something: an event stream, a paired phone's session on the local
// endpoint and another through the relay link, a request whose body is
// still coming, and connections opened as fast as the test can while the
// stop begins (some of them still being placed on a loop), with threads
// keeping the processors busy meanwhile. Every stop ends the daemon with
// status 0 and without a sanitizer report.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <deque>
#include <thread>

#include "api/ws_test_client.h"
#include "e2e/phone_messages.h"
#include "e2e/phone_world.h"
#include "e2e/relay_options.h"
#include "remote_relay/test_relay.h"

namespace dz {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::string with_token(const std::string& head) {
  return head + "Host: 127.0.0.1\r\nx-tavrin-local-token: " + test::PhoneWorld::kToken + "\r\n";
}

// Threads that run until stopped: connections opened to the daemon as fast
// as one thread can (each sends a request and is left open, the oldest of
// 64 closed for the next), and threads that only keep a processor busy.
class Pressure {
 public:
  Pressure(std::uint16_t port, int spinners) {
    threads_.emplace_back([this, port] { open_connections(port); });
    for (int i = 0; i < spinners; ++i) {
      threads_.emplace_back([this] {
        std::uint64_t x = 1;
        while (!done_.load(std::memory_order_relaxed)) x = x * 6364136223846793005u + 1;
        sink_.fetch_add(x, std::memory_order_relaxed);
      });
    }
  }
  ~Pressure() {
    done_.store(true);
    for (auto& t : threads_) t.join();
  }
  int opened() const { return opened_.load(); }

 private:
  void open_connections(std::uint16_t port) {
    asio::io_context ioc;
    std::deque<tcp::socket> open;
    const std::string request = with_token("GET /api/health-probe HTTP/1.1\r\n") + "\r\n";
    while (!done_.load()) {
      tcp::socket s(ioc);
      boost::system::error_code ec;
      s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
      if (ec) continue;  // the listener is gone: the daemon is stopping
      asio::write(s, asio::buffer(request), ec);
      ++opened_;
      open.push_back(std::move(s));
      if (open.size() > 64) open.pop_front();
    }
  }

  std::atomic<bool> done_{false};
  std::atomic<int> opened_{0};
  std::atomic<std::uint64_t> sink_{0};
  std::vector<std::thread> threads_;
};

// Half the stops have the relay configured, with a phone paired through it;
// the other half a phone paired on the local endpoint (whose route a daemon
// with a relay names to no one). Each kind is stopped by both signals.
TEST(ServeShutdownE2e, EveryStopEndsWithStatusZeroWhileEveryDoorIsBusy) {
  constexpr int kStops = 8;
  for (int i = 0; i < kStops; ++i) {
    const int signal = i % 2 == 0 ? SIGTERM : SIGINT;
    const bool relayed = (i / 2) % 2 == 0;
    SCOPED_TRACE(std::string("stop ") + std::to_string(i) + " by " + (signal == SIGTERM ? "SIGTERM" : "SIGINT") +
                 (relayed ? ", phone through the relay" : ", phone on the local endpoint"));
    test::TestRelay relay;
    test::ScopedTempDir secrets;
    test::PhoneWorld world{relayed ? test::relay_options(relay, secrets) : std::vector<std::string>{}};
    ASSERT_TRUE(world.ready());
    if (relayed) {
      ASSERT_TRUE(world.daemon().wait_for_output("remote opaque relay connected", 10s)) << world.daemon().out();
      ASSERT_TRUE(relay.wait_for_desktop_links(1, 10s));
    }

    test::WsClient::Options stream;
    stream.headers = {{"x-tavrin-local-token", test::PhoneWorld::kToken}};
    test::WsClient events(world.port(), stream);
    ASSERT_FALSE(events.error()) << events.error().message();

    auto key = generate_static_keypair();
    ASSERT_TRUE(key.ok());
    test::Paired phone = world.phone(test::pair_session(world.offer(), *key, "Pixel 8"));
    ASSERT_TRUE(phone.session);

    asio::io_context ioc;
    tcp::socket in_flight(ioc);
    in_flight.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), world.port()));
    asio::write(in_flight, asio::buffer(with_token("POST /api/devices/approve HTTP/1.1\r\n") +
                                        "content-type: application/json\r\nContent-Length: 100\r\n\r\n{\"id\":"));

    test::RunResult ended;
    {
      Pressure pressure(world.port(), 2);
      while (pressure.opened() < 32) std::this_thread::yield();
      ended = world.stop(signal);
    }
    EXPECT_FALSE(ended.timed_out) << ended.err;
    EXPECT_EQ(ended.status, 0) << ended.err;
    EXPECT_EQ(ended.err.find("Sanitizer"), std::string::npos) << ended.err;
    EXPECT_EQ(ended.err.find("runtime error"), std::string::npos) << ended.err;
  }
}

}  // namespace
}  // namespace dz
