#include "api/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/accepted_socket.h"
#include "api/upgraded_stream.h"
#include "platform/blocking_pool.h"
#include "platform/loop_strand.h"
#include "platform/runtime.h"
#include "platform/use_tuple.h"
#include "test_support/log_capture.h"

namespace dz::api {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A blocking test client on its own io_context.
class Client {
 public:
  explicit Client(std::uint16_t port) : socket_(ioc_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  void send(const std::string& raw) { asio::write(socket_, asio::buffer(raw)); }
  void shutdown_send() { socket_.shutdown(tcp::socket::shutdown_send); }
  // Reads until `needle` appears or the peer closes; returns what was read.
  std::string read_until(const std::string& needle) {
    std::string data;
    char buf[4096];
    for (;;) {
      if (data.find(needle) != std::string::npos) return data;
      boost::system::error_code ec;
      std::size_t n = socket_.read_some(asio::buffer(buf), ec);
      if (ec) return data;
      data.append(buf, n);
    }
  }
  bool closed_by_peer() {
    char c;
    boost::system::error_code ec;
    socket_.read_some(asio::buffer(&c, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }
  // What has arrived by now, and whether the peer has closed, without
  // waiting for more.
  std::pair<std::string, bool> take_arrived() {
    socket_.non_blocking(true);
    std::string data;
    char buf[4096];
    boost::system::error_code ec;
    for (;;) {
      std::size_t n = socket_.read_some(asio::buffer(buf), ec);
      if (ec) break;
      data.append(buf, n);
    }
    socket_.non_blocking(false);
    return {data, ec == asio::error::eof || ec == asio::error::connection_reset};
  }

 private:
  asio::io_context ioc_;
  tcp::socket socket_;
};

class HttpServerTest : public ::testing::Test {
 protected:
  void start(HttpHandler handler, HttpServerOptions options = {}) {
    auto bound =
        HttpServer::bind(runtime_.executor(), *SocketAddress::parse("127.0.0.1:0"), std::move(handler), options);
    ASSERT_TRUE(bound.ok()) << bound.error().display();
    server_ = *bound;
    asio::co_spawn(runtime_.executor(), server_->run(), [this](std::exception_ptr) { run_done_ = true; });
  }
  bool drain(std::chrono::milliseconds timeout) {
    server_->begin_shutdown();
    return wait_drained(timeout);
  }
  bool wait_drained(std::chrono::milliseconds timeout) {
    std::promise<bool> p;
    auto f = p.get_future();
    asio::co_spawn(runtime_.executor(), server_->wait_drained(timeout),
                   [&p](std::exception_ptr, bool ok) { p.set_value(ok); });
    return f.get();
  }

  Runtime runtime_{2};
  std::shared_ptr<HttpServer> server_;
  std::atomic<bool> run_done_{false};
};

HttpResponse echo(const HttpRequest& r) {
  return HttpResponse::text(200, r.method + " " + r.target + " " + r.body);
}

// Holds a handler on its loop, looking every 5 ms, until `done` says so
// (named before the co_await: g++ 12 destroys the captures of a lambda
// written inside one twice).
Task<void> hold_until(std::function<bool()> done) {
  while (!done()) {
    asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
    co_await t.async_wait(asio::use_awaitable);
  }
}

// Echoes every request but "/held", which is taken over, greeted with
// "held\n" and kept until the client closes it; `mark` sets how the
// takeover counts.
HttpHandler echo_or_hold(void (*mark)(HttpResponse&)) {
  return [mark](HttpRequest r) -> Task<HttpResponse> {
    if (r.target != "/held") co_return echo(r);
    HttpResponse response = HttpResponse::empty(101);
    response.takeover = [](std::unique_ptr<UpgradedStream> up, HttpRequest) -> Task<void> {
      co_await asio::async_write(up->stream(), asio::buffer(std::string_view("held\n")), use_tuple);
      char c;
      co_await up->stream().async_read_some(asio::buffer(&c, 1), use_tuple);
    };
    mark(response);
    co_return response;
  };
}

// Whether a request on a new connection is answered within a bound that
// only a hang reaches (the test's own guard, not a speed limit).
// The request runs on a thread of its own that is left behind on a hang
// (it ends when the server goes).
bool served_in_time(std::uint16_t port, const std::string& target) {
  std::packaged_task<std::string()> request([port, target] {
    Client c(port);
    c.send("GET " + target + " HTTP/1.1\r\nHost: h\r\n\r\n");
    return c.read_until("GET " + target);
  });
  auto served = request.get_future();
  std::thread(std::move(request)).detach();
  if (served.wait_for(20s) != std::future_status::ready) return false;
  return served.get().find("GET " + target) != std::string::npos;
}

// The server's waits, driven by the test's own thread: after a change,
// everything that is ready to run is run, and no timer that has not expired
// yet. A wait that is woken by the change has then ended; one that looks
// again on a timer has not.
class HttpServerWakeups : public ::testing::Test {
 protected:
  void start(HttpServerOptions options = {}) {
    start([](HttpRequest r) -> Task<HttpResponse> { co_return echo(r); }, options);
  }
  void start(HttpHandler handler, HttpServerOptions options) {
    auto bound = HttpServer::bind(ioc_.get_executor(), *SocketAddress::parse("127.0.0.1:0"), std::move(handler),
                                  options);
    ASSERT_TRUE(bound.ok()) << bound.error().display();
    server_ = *bound;
    asio::co_spawn(ioc_, server_->run(), asio::detached);
  }
  // Runs handlers one at a time until `n` connections are open.
  void run_until_open(std::size_t n) {
    while (server_->open_connections() != n) ioc_.run_one();
  }
  // Runs what is ready until nothing is.
  void settle() {
    while (ioc_.poll() > 0) {
    }
  }

  asio::io_context ioc_;
  std::shared_ptr<HttpServer> server_;
};

TEST_F(HttpServerWakeups, TheDrainEndsWithTheLastConnection) {
  start();
  Client head(server_->local_port());
  head.send("GET /never-finished HTTP/1.1\r\n");  // never finishes its head
  run_until_open(1);
  std::optional<bool> drained;
  asio::co_spawn(ioc_, server_->wait_drained(std::chrono::hours(1)),
                 [&drained](std::exception_ptr, bool ok) { drained = ok; });
  settle();
  ASSERT_FALSE(drained.has_value()) << "drained while a connection was open";
  // Shutdown closes the connection, which is not handling a request.
  server_->begin_shutdown();
  run_until_open(0);
  settle();
  ASSERT_TRUE(drained.has_value()) << "the drain was not woken by the last connection's end";
  EXPECT_TRUE(*drained);
  EXPECT_TRUE(head.take_arrived().second);
}

// At the limit, a newcomer's first byte wakes the door, which closes the
// unfinished head for it, and that connection's end lets the newcomer in.
TEST_F(HttpServerWakeups, AtTheLimitANewcomerIsLetInAsSoonAsAHeadGivesWay) {
  HttpServerOptions options;
  options.max_connections = 1;
  options.head_timeout = std::chrono::hours(1);
  // At 1,000 bytes a second with no grace, the head's 30 bytes are behind
  // once 30 ms old, and the newcomer's head of over 1,000 bytes keeps up
  // for more than a second: the wake-ups alone, with no timer for the
  // loop to wait on.
  options.unfinished.min_rate = 1000;
  options.unfinished.grace = 0;
  start(options);
  Client head(server_->local_port());
  head.send("GET /never-finished HTTP/1.1\r\n");  // never finishes its head
  run_until_open(1);
  settle();
  std::this_thread::sleep_for(100ms);
  Client newcomer(server_->local_port());
  newcomer.send("GET /newcomer HTTP/1.1\r\nHost: h\r\nX-Pad: " + std::string(1000, 'p') + "\r\n\r\n");
  settle();
  EXPECT_TRUE(head.take_arrived().second) << "the unfinished head was not closed for the newcomer";
  EXPECT_NE(newcomer.take_arrived().first.find("GET /newcomer"), std::string::npos)
      << "the newcomer was not let in when the head's slot came free";
  server_->begin_shutdown();
  server_->close_all();
  settle();
}

// Takeovers that run on by themselves start a few a turn of their loop: a
// burst of upgrades already handed over does not keep a plain request that
// comes next waiting for every new session's first step, and those not
// started yet when the server stops never start and their connections
// close.
TEST_F(HttpServerWakeups, TakeoversOfABurstStartAFewATurnBehindTheDoorsOwnWork) {
  HttpServerOptions options;
  options.takeover_starts_per_turn = 1;
  int handled = 0;
  int started = 0;
  start(
      [&handled, &started](HttpRequest r) -> Task<HttpResponse> {
        if (r.target != "/up") co_return echo(r);
        ++handled;
        HttpResponse response = HttpResponse::empty(101);
        response.leaves_connection_limit = true;
        response.takeover = [&started](std::unique_ptr<UpgradedStream> up, HttpRequest) -> Task<void> {
          ++started;
          co_await asio::async_write(up->stream(), asio::buffer(std::string_view("started\n")), use_tuple);
          char c;
          co_await up->stream().async_read_some(asio::buffer(&c, 1), use_tuple);
        };
        co_return response;
      },
      options);
  constexpr int kBurst = 64;
  std::vector<std::unique_ptr<Client>> burst;
  for (int i = 0; i < kBurst; ++i) {
    burst.push_back(std::make_unique<Client>(server_->local_port()));
    burst.back()->send("GET /up HTTP/1.1\r\nHost: h\r\n\r\n");
  }
  // Every upgrade answered by its handler and handed to its takeover.
  for (int step = 0; step < 100'000 && handled < kBurst; ++step) ioc_.run_one_for(std::chrono::milliseconds(100));
  ASSERT_EQ(handled, kBurst);
  const int before_plain = started;
  Client plain(server_->local_port());
  plain.send("GET /plain HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string answer;
  for (int step = 0; step < 100'000 && answer.find("GET /plain") == std::string::npos; ++step) {
    ioc_.run_one_for(std::chrono::milliseconds(100));
    answer += plain.take_arrived().first;
  }
  ASSERT_NE(answer.find("GET /plain"), std::string::npos) << "the plain request was not answered";
  EXPECT_LT(started, kBurst) << "every takeover of the burst started ahead of the plain request's answer ("
                             << before_plain << " before it came)";

  const int at_stop = started;
  server_->begin_shutdown();
  settle();
  EXPECT_EQ(started, at_stop) << "a takeover started after the stop";
  int closed = 0;
  for (auto& client : burst) {
    const auto [got, ended] = client->take_arrived();
    if (got.find("started") == std::string::npos && ended) ++closed;
  }
  EXPECT_EQ(closed, kBurst - at_stop) << "a takeover not started still holds its connection";
  server_->close_all();
  settle();
}

TEST_F(HttpServerTest, KeepAliveServesRequestsInOrder) {
  start([](HttpRequest r) -> Task<HttpResponse> { co_return echo(r); });
  Client c(server_->local_port());
  c.send("GET /a HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nPOST /b HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n\r\nxyz");
  std::string got = c.read_until("POST /b xyz");
  EXPECT_NE(got.find("GET /a "), std::string::npos);
  EXPECT_LT(got.find("GET /a "), got.find("POST /b xyz"));
  EXPECT_EQ(server_->open_connections(), 1u);
}

TEST_F(HttpServerTest, OversizedBodyGets413) {
  start([](HttpRequest r) -> Task<HttpResponse> { co_return echo(r); });
  Client c(server_->local_port());
  // The limit is checked against Content-Length before the body is read,
  // so the refusal arrives while the client would still be sending.
  c.send("POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 2097153\r\n\r\n");
  std::string got = c.read_until("exceeded");
  EXPECT_EQ(got.rfind("HTTP/1.1 413", 0), 0u) << got.substr(0, 80);
}

TEST_F(HttpServerTest, ABodyAwaitingContinueIsInvitedOnceTheHeadIsAdmitted) {
  start([](HttpRequest r) -> Task<HttpResponse> { co_return echo(r); });
  Client c(server_->local_port());
  c.send("POST /b HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
  EXPECT_EQ(c.read_until("\r\n\r\n").rfind("HTTP/1.1 100 Continue\r\n", 0), 0u);
  c.send("xyz");
  EXPECT_NE(c.read_until("POST /b xyz").find("POST /b xyz"), std::string::npos);
}

// Chunked bodies are read, and a last-chunk line that arrives on its own,
// followed by a single byte, is waited on rather than parsed again (Beast's
// chunk parser asserts on that call and would abort the daemon).
TEST_F(HttpServerTest, ChunkedBodiesAreReadWhateverTheirPieces) {
  start([](HttpRequest r) -> Task<HttpResponse> { co_return echo(r); });
  Client c(server_->local_port());
  const std::string head = "POST /b HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  c.send(head + "3\r\nxyz\r\n0\r\n\r\n");
  EXPECT_NE(c.read_until("POST /b xyz").find("POST /b xyz"), std::string::npos);
  c.send(head + "0\r\n");
  // The server reads the last-chunk line alone before the next byte comes.
  std::this_thread::sleep_for(100ms);
  c.send("\r");
  std::this_thread::sleep_for(100ms);
  c.send("\n");
  std::string empty = c.read_until("POST /b ");
  EXPECT_NE(empty.find("Content-Length: 8\r\n"), std::string::npos) << empty;

  // A chunk-size line that never ends is bounded as a head is.
  Client endless(server_->local_port());
  endless.send(head + "1;" + std::string(70 * 1024, 'x'));
  EXPECT_EQ(endless.read_until("\r\n\r\n").rfind("HTTP/1.1 400", 0), 0u);
}

TEST_F(HttpServerTest, GracefulShutdownFinishesInFlightRequestsAndUploadsAndClosesIdle) {
  std::promise<void> entered;
  std::atomic<bool> entered_once{false};
  start([&](HttpRequest r) -> Task<HttpResponse> {
    if (r.target == "/slow") {
      if (!entered_once.exchange(true)) entered.set_value();
      asio::steady_timer t(co_await asio::this_coro::executor, 150ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return echo(r);
  });
  Client idle(server_->local_port());
  idle.send("GET /warm HTTP/1.1\r\nHost: h\r\n\r\n");
  idle.read_until("GET /warm");
  Client busy(server_->local_port());
  busy.send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  entered.get_future().wait();
  // An upload whose body is being read (its head admitted, the rest of its
  // body to come after the stop began).
  Client upload(server_->local_port());
  upload.send("POST /up HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 6\r\n\r\n");
  ASSERT_EQ(upload.read_until("\r\n\r\n").rfind("HTTP/1.1 100 Continue\r\n", 0), 0u);
  upload.send("abc");
  server_->begin_shutdown();
  upload.send("def");
  EXPECT_TRUE(wait_drained(2000ms));
  EXPECT_NE(busy.read_until("GET /slow").find("Connection: close"), std::string::npos);
  const std::string uploaded = upload.read_until("POST /up abcdef");
  EXPECT_NE(uploaded.find("POST /up abcdef"), std::string::npos) << uploaded;
  EXPECT_NE(uploaded.find("Connection: close"), std::string::npos) << uploaded;
  EXPECT_TRUE(idle.closed_by_peer());
}

// A stop that begins just after an answer went out, before its kept-alive
// connection waits for the next request, finds the connection busy and
// passes over it: the connection closes by itself rather than wait out its
// idle time-out and hold the drain.
TEST_F(HttpServerTest, AStopBetweenTwoRequestsOfAKeptAliveConnectionClosesIt) {
  HttpServerOptions options;
  options.idle_timeout = std::chrono::hours(1);
  options.between_requests = [this] { server_->begin_shutdown(); };
  start([](HttpRequest r) -> Task<HttpResponse> { co_return echo(r); }, options);
  Client c(server_->local_port());
  c.send("GET /a HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(c.read_until("GET /a").find("GET /a"), std::string::npos);
  const bool drained = wait_drained(2000ms);
  if (!drained) server_->close_all();
  EXPECT_TRUE(drained) << "the kept-alive connection held the drain";
  EXPECT_TRUE(c.closed_by_peer());
}

TEST_F(HttpServerTest, DeadlineCutsStuckConnections) {
  std::promise<void> entered;
  start([&entered](HttpRequest) -> Task<HttpResponse> {
    entered.set_value();
    asio::steady_timer t(co_await asio::this_coro::executor, 60s);
    co_await t.async_wait(asio::use_awaitable);
    co_return HttpResponse::empty(200);
  });
  Client stuck(server_->local_port());
  stuck.send("GET /never HTTP/1.1\r\nHost: h\r\n\r\n");
  // Shut down only once the request is being handled: an idle connection
  // would be closed at once and drain.
  entered.get_future().wait();
  EXPECT_FALSE(drain(100ms));
  server_->close_all();
  EXPECT_TRUE(stuck.closed_by_peer());
}

TEST_F(HttpServerTest, AtTheConnectionLimitIdleConnectionsGiveWay) {
  HttpServerOptions options;
  options.max_connections = 2;
  start([](HttpRequest r) -> Task<HttpResponse> { co_return echo(r); }, options);
  Client a(server_->local_port());
  a.send("GET /a HTTP/1.1\r\nHost: h\r\n\r\n");
  a.read_until("GET /a");
  Client b(server_->local_port());
  b.send("GET /b HTTP/1.1\r\nHost: h\r\n\r\n");
  b.read_until("GET /b");
  // Both slots are held by kept-alive connections that wait for nothing:
  // a newcomer is still served, long before their idle timeout (60 s), and
  // what was idle when it came was closed to make room (the close comes
  // before the newcomer's place, so it has arrived with the answer). b's
  // answer reached its client a moment before its connection turned idle:
  // on a loaded machine the door may look in between and close only a,
  // and b is then rightly kept.
  EXPECT_TRUE(served_in_time(server_->local_port(), "/c"));
  const bool a_closed = a.take_arrived().second;
  const bool b_closed = b.take_arrived().second;
  EXPECT_TRUE(a_closed || b_closed);
  EXPECT_LE(server_->open_connections(), 2u);
}

// A takeover with a cap of its own (phone sessions) leaves the limit: with
// both slots taken over that way, a newcomer is still served.
TEST_F(HttpServerTest, TakeoversWithACapOfTheirOwnLeaveTheConnectionLimit) {
  HttpServerOptions options;
  options.max_connections = 2;
  start(echo_or_hold([](HttpResponse& r) { r.leaves_connection_limit = true; }), options);
  std::optional<Client> a(std::in_place, server_->local_port());
  std::optional<Client> b(std::in_place, server_->local_port());
  for (auto* held : {&a, &b}) {
    (*held)->send("GET /held HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_NE((*held)->read_until("held\n").find("held\n"), std::string::npos);
  }
  auto served = std::async(std::launch::async, [port = server_->local_port()] {
    Client c(port);
    c.send("GET /c HTTP/1.1\r\nHost: h\r\n\r\n");
    return c.read_until("GET /c");
  });
  const bool in_time = served.wait_for(5s) == std::future_status::ready;
  // Were the taken-over connections still counted, closing them lets the
  // newcomer in, so the test ends either way.
  a.reset();
  b.reset();
  EXPECT_TRUE(in_time);
  EXPECT_NE(served.get().find("GET /c"), std::string::npos);
}

// Long-lived streams have a budget inside the limit: past it a stream is
// refused at once (and its connection closed), the slots left serve short
// requests while the streams stay, and an ended stream gives its place back.
TEST_F(HttpServerTest, StreamsPastTheirBudgetAreRefusedAndShortRequestsKeepTheirSlots) {
  HttpServerOptions options;
  options.max_connections = 4;
  options.max_streams = 2;
  start(echo_or_hold([](HttpResponse& r) { r.stream = true; }), options);
  const std::uint16_t port = server_->local_port();
  std::vector<std::unique_ptr<Client>> streams;
  for (int i = 0; i < 2; ++i) {
    streams.push_back(std::make_unique<Client>(port));
    streams.back()->send("GET /held HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_NE(streams.back()->read_until("held\n").find("held\n"), std::string::npos) << i;
  }
  for (int i = 0; i < 3; ++i) {
    Client refused(port);
    refused.send("GET /held HTTP/1.1\r\nHost: h\r\n\r\n");
    const std::string got = refused.read_until("streams");
    EXPECT_EQ(got.rfind("HTTP/1.1 503 ", 0), 0u) << got;
    EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
    EXPECT_TRUE(refused.closed_by_peer());
  }
  // Two kept-alive clients fill the remaining slots; newcomers are still
  // served (the kept-alive ones give way), the streams stay. Each sends its
  // request before the next connects: a refused stream leaves its slot just
  // after its close reaches the client, and until then a connection
  // without its head yet is the oldest unfinished one, reclaimed at the
  // limit.
  std::vector<std::unique_ptr<Client>> kept;
  for (int i = 0; i < 2; ++i) {
    kept.push_back(std::make_unique<Client>(port));
    kept.back()->send("GET /short HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_NE(kept.back()->read_until("GET /short").find("GET /short"), std::string::npos) << i;
  }
  EXPECT_TRUE(served_in_time(port, "/newcomer"));

  streams.front().reset();
  bool held_again = false;
  for (int attempt = 0; attempt < 1000 && !held_again; ++attempt) {
    Client again(port);
    again.send("GET /held HTTP/1.1\r\nHost: h\r\n\r\n");
    held_again = again.read_until("\n").find("held") != std::string::npos;
    if (!held_again) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(held_again);
}

// At the limit with nothing idle, a newcomer takes the place of the
// connection that has waited longest for its head, long before the head
// time limit; connections that have sent nothing hold no place at all.
// Each reclaim is counted, and the log gets summaries rather than a line
// per connection.
TEST_F(HttpServerTest, AtTheLimitTheOldestUnfinishedHeadsGiveWay) {
  test::LogCapture log;
  HttpServerOptions options;
  options.max_connections = 4;
  // Longer than any test runs: only reclaiming can serve the newcomers.
  options.head_timeout = std::chrono::hours(1);
  options.warning_window = 300ms;
  // Each newcomer is held until both are being served: the second can then
  // only have a place that a head gave up, never the one the first leaves.
  auto entered = std::make_shared<std::atomic<int>>(0);
  start(
      [entered](HttpRequest r) -> Task<HttpResponse> {
        ++*entered;
        std::function<bool()> both_in = [entered] { return entered->load() >= 2; };
        co_await hold_until(std::move(both_in));
        co_return echo(r);
      },
      options);
  const std::uint16_t port = server_->local_port();
  // Every place taken by a begun head, and as many silent connections
  // beside them. Only newcomers whose whole request came wait for a place:
  // a begun head waiting in the queue would itself fall behind, and a place
  // is taken back for it only while it keeps up, which depends on the
  // machine's pace.
  constexpr int kFlood = 8;
  std::vector<std::unique_ptr<Client>> flood;
  for (int i = 0; i < kFlood; ++i) {
    flood.push_back(std::make_unique<Client>(port));
    // Half send part of a head, half nothing at all. The begun heads come
    // a few milliseconds apart, so that which are the oldest is plain.
    if (i % 2 == 0) flood.back()->send("GET /never-finished HTTP/1.1\r\nHost: h\r\n");
    std::this_thread::sleep_for(5ms);
  }
  auto first = std::async(std::launch::async, [port] { return served_in_time(port, "/first"); });
  ASSERT_TRUE(served_in_time(port, "/second"));
  ASSERT_TRUE(first.get());
  // Four begun heads and two newcomers through four places: the two oldest
  // heads were closed; the two newest and the four silent connections
  // still wait.
  for (int i = 0; i < kFlood; ++i) {
    const bool closed = flood[i]->take_arrived().second;
    EXPECT_EQ(closed, i == 0 || i == 2) << i;
  }
  // The first reclaim is logged at once, the others of its window in one
  // line with their count when the window ends.
  const std::string line =
      "WARN unfinished connections furthest behind closed to make room for newer ones connections=";
  auto counted = [&] {
    const std::string text = log.text();
    int sum = 0;
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
      sum += std::stoi(text.substr(at + line.size()));
    }
    return sum;
  };
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (counted() < 2 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(10ms);
  const std::string text = log.text();
  EXPECT_EQ(counted(), 2) << text;
  EXPECT_NE(text.find(line + "1\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" over_ms=300\n"), std::string::npos) << text;
  EXPECT_LE(log.occurrences(line), 3) << text;
}

// Newcomers arriving together each cost exactly one place holder: a place
// taken back counts as free at once, so a wake of the door between the
// holder's close and its connection's end (another newcomer queuing, a
// place granted) does not choose one more holder for the same newcomer.
// With no grace every holder is behind as soon as the door looks, so each
// wake in that window found one to choose.
TEST_F(HttpServerTest, EachNewcomerAtTheLimitCostsExactlyOneHolder) {
  constexpr int kHeads = 16;
  constexpr int kNewcomers = 12;
  HttpServerOptions options;
  options.max_connections = kHeads;
  options.head_timeout = std::chrono::hours(1);
  options.unfinished.min_rate = 1000;
  options.unfinished.grace = 0;
  // Each newcomer is held until all are being served: each can then only
  // have a place a head gave up.
  auto entered = std::make_shared<std::atomic<int>>(0);
  start(
      [entered](HttpRequest r) -> Task<HttpResponse> {
        ++*entered;
        std::function<bool()> all_in = [entered] { return entered->load() >= kNewcomers; };
        co_await hold_until(std::move(all_in));
        co_return echo(r);
      },
      options);
  const std::uint16_t port = server_->local_port();
  std::vector<std::unique_ptr<Client>> heads;
  for (int i = 0; i < kHeads; ++i) {
    heads.push_back(std::make_unique<Client>(port));
    heads.back()->send("GET /never-finished HTTP/1.1\r\n");  // 30 bytes: behind after 30 ms
    // A few milliseconds apart, so that which are the oldest is plain.
    std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(100ms);
  std::vector<std::future<bool>> served;
  for (int i = 0; i < kNewcomers; ++i) {
    served.push_back(std::async(std::launch::async, [port, i] { return served_in_time(port, "/n" + std::to_string(i)); }));
  }
  for (auto& s : served) EXPECT_TRUE(s.get());
  // The oldest heads gave way, one for each newcomer, and no more.
  for (int i = 0; i < kHeads; ++i) {
    EXPECT_EQ(heads[i]->take_arrived().second, i < kNewcomers) << "head " << i;
  }
}

TEST_F(HttpServerTest, AnIncompleteHeadIsCutAtTheHeadTimeout) {
  HttpServerOptions options;
  options.head_timeout = std::chrono::seconds(1);
  start([](HttpRequest r) -> Task<HttpResponse> { co_return echo(r); }, options);
  Client slow(server_->local_port());
  slow.send("GET /never-finished HTTP/1.1\r\nHost: h\r\n");
  Client silent(server_->local_port());
  // Closed after the head timeout, long before the 60 s idle timeout, the
  // connection that never sent a byte as well as the one that began.
  EXPECT_TRUE(slow.closed_by_peer());
  EXPECT_TRUE(silent.closed_by_peer());
}

// Connections that have sent nothing hold no place, but they share one
// budget with every other unfinished connection: with every place taken by
// a begun head and more unfinished connections than the budget, a client
// that writes is still served, and at the budget the one furthest behind
// is closed, the begun head as well as a silent one. (Bytes are made worth
// nothing here, so that furthest behind is oldest whatever the machine's
// pace.)
TEST_F(HttpServerTest, UnfinishedConnectionsShareOneBudgetAndTheFurthestBehindGivesWay) {
  HttpServerOptions options;
  options.max_connections = 1;
  options.unfinished.budget = 4;
  options.unfinished.min_rate = 1e12;
  options.head_timeout = std::chrono::hours(1);
  start([](HttpRequest r) -> Task<HttpResponse> { co_return echo(r); }, options);
  const std::uint16_t port = server_->local_port();
  Client begun(port);
  begun.send("GET /never-finished HTTP/1.1\r\n");
  std::vector<std::unique_ptr<Client>> silent;
  for (int i = 0; i < 5; ++i) {
    silent.push_back(std::make_unique<Client>(port));
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(served_in_time(port, "/newcomer"));
  // Five silent connections and the newcomer (itself silent until it
  // wrote) beside the begun head, at a budget of four: the three oldest
  // gave way, the begun head among them, whose place the newcomer took.
  EXPECT_TRUE(begun.closed_by_peer());
  for (int i = 0; i < 5; ++i) EXPECT_EQ(silent[i]->take_arrived().second, i < 2) << i;
}

// A hook for before_placing: `placing` counts the set-ups begun, and the
// set-up numbered n (0 for the first) waits until held[n] is ready (one
// held with no future goes on), each after the last numbered until
// `later` is, if given.
std::function<Task<void>()> hold_set_ups(std::shared_ptr<std::atomic<int>> placing,
                                         std::map<int, std::shared_future<void>> held,
                                         std::optional<std::shared_future<void>> later = std::nullopt) {
  return [placing, held, later]() -> Task<void> {
    const int call = placing->fetch_add(1);
    std::optional<std::shared_future<void>> gate;
    if (auto it = held.find(call); it != held.end()) {
      gate = it->second;
    } else if (later && call > held.rbegin()->first) {
      gate = later;
    }
    if (!gate || !gate->valid()) co_return;
    while (gate->wait_for(0s) != std::future_status::ready) {
      asio::steady_timer tick(co_await asio::this_coro::executor, 5ms);
      co_await tick.async_wait(use_tuple);
    }
  };
}

// A gate for hold_set_ups.
struct SetUpGate {
  std::shared_ptr<std::promise<void>> promise = std::make_shared<std::promise<void>>();
  std::shared_future<void> opened = promise->get_future().share();
  void open() { promise->set_value(); }
};

// Waits (bounded) until `placing` has counted `n` set-ups; whether it did.
bool set_ups_reached(const std::atomic<int>& placing, int n) {
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (placing.load() < n && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
  return placing.load() == n;
}

// Whole upgrade heads hold at most the door's places but those kept for
// plain requests. With every upgrade's handler held, a plain request that
// comes after more upgrades than the door has places is answered at once;
// in the order of the accepts alone it would wait for the upgrades ahead
// of it, that is for the end of the test. Those past the lane are served
// once the first are let go.
TEST_F(HttpServerTest, UpgradesLeaveThePlacesKeptForPlainRequests) {
  HttpServerOptions options;
  options.max_connections = 8;
  options.places_kept_for_requests = 2;
  options.head_timeout = std::chrono::hours(1);
  auto go = std::make_shared<std::atomic<bool>>(false);
  auto entered = std::make_shared<std::atomic<int>>(0);
  start(
      [go, entered](HttpRequest r) -> Task<HttpResponse> {
        if (r.target == "/upgrade") {
          ++*entered;
          std::function<bool()> let_go = [go] { return go->load(); };
          co_await hold_until(std::move(let_go));
        }
        co_return echo(r);
      },
      options);
  const std::uint16_t port = server_->local_port();
  constexpr int kUpgrades = 12;
  constexpr int kLane = 8 - 2;
  std::vector<std::unique_ptr<Client>> upgrades;
  for (int i = 0; i < kUpgrades; ++i) {
    upgrades.push_back(std::make_unique<Client>(port));
    upgrades.back()->send("GET /upgrade HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
  }
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (entered->load() < kLane && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
  ASSERT_GE(entered->load(), kLane);
  Client plain(port);
  plain.send("GET /plain HTTP/1.1\r\nHost: h\r\n\r\n");
  auto answer = std::async(std::launch::async, [&plain] { return plain.read_until("GET /plain"); });
  const bool in_time = answer.wait_for(5s) == std::future_status::ready;
  const int entered_by_then = entered->load();
  go->store(true);
  EXPECT_TRUE(in_time) << "the plain request waited behind the upgrades accepted before it";
  EXPECT_NE(answer.get().find("GET /plain"), std::string::npos);
  EXPECT_EQ(entered_by_then, kLane) << "upgrades took the places kept for plain requests";
  for (int i = 0; i < kUpgrades; ++i) {
    EXPECT_NE(upgrades[i]->read_until("GET /upgrade").find("GET /upgrade"), std::string::npos) << i;
  }
  EXPECT_TRUE(drain(2000ms));
}

// A connection its client closed before the door took it is dropped at its
// accept, before any of a connection's setup is spent on it (at a flood's
// end thousands of them stand in the kernel's queue ahead of a client's new
// connection), while one that sent its request first is served.
TEST_F(HttpServerTest, AConnectionClosedBeforeItsAcceptIsDroppedThere) {
  auto placing = std::make_shared<std::atomic<int>>(0);
  SetUpGate queued;
  HttpServerOptions options;
  // The first connection holds the accept loop until the rest are queued.
  options.before_placing = hold_set_ups(placing, {{0, queued.opened}});
  start([](HttpRequest r) -> Task<HttpResponse> { co_return echo(r); }, options);
  const std::uint16_t port = server_->local_port();
  Client first(port);
  ASSERT_TRUE(set_ups_reached(*placing, 1));
  for (int i = 0; i < 50; ++i) Client closed(port);
  Client sent_then_closed(port);
  sent_then_closed.send("GET /before-close HTTP/1.1\r\nHost: h\r\n\r\n");
  sent_then_closed.shutdown_send();
  Client last(port);
  last.send("GET /last HTTP/1.1\r\nHost: h\r\n\r\n");
  queued.open();
  EXPECT_NE(last.read_until("GET /last").find("GET /last"), std::string::npos);
  EXPECT_NE(sent_then_closed.read_until("GET /before-close").find("GET /before-close"), std::string::npos);
  EXPECT_EQ(placing->load(), 3) << "connections closed before their accept were carried into the door";
  EXPECT_TRUE(drain(2000ms));
}

// The door looks at what each connection it takes from the kernel has
// sent: a request already whole is set up ahead of the connections
// accepted with it that have sent nothing, though the kernel queued them
// first. Every set-up after the request's would be held here until the
// end, so a door that set connections up in the order they came never
// reaches the request.
TEST_F(HttpServerTest, AWholeRequestIsSetUpAheadOfTheSilentConnectionsQueuedBeforeIt) {
  auto placing = std::make_shared<std::atomic<int>>(0);
  SetUpGate first_gate, rest_gate;
  HttpServerOptions options;
  options.head_timeout = std::chrono::hours(1);
  // The first set-up waits until the rest are queued in the kernel; the
  // second goes on; every later one waits for the end of the test.
  options.before_placing = hold_set_ups(placing, {{0, first_gate.opened}, {1, {}}}, rest_gate.opened);
  start([](HttpRequest r) -> Task<HttpResponse> { co_return echo(r); }, options);
  const std::uint16_t port = server_->local_port();
  Client first(port);
  ASSERT_TRUE(set_ups_reached(*placing, 1));
  std::vector<std::unique_ptr<Client>> silent;
  for (int i = 0; i < 50; ++i) silent.push_back(std::make_unique<Client>(port));
  Client request(port);
  request.send("GET /whole HTTP/1.1\r\nHost: h\r\n\r\n");
  first_gate.open();
  auto answer = std::async(std::launch::async, [&request] { return request.read_until("GET /whole"); });
  const bool in_time = answer.wait_for(20s) == std::future_status::ready;
  const int set_up_by_then = placing->load();
  rest_gate.open();
  EXPECT_TRUE(in_time) << "the request waited behind the silent connections' set-ups";
  EXPECT_NE(answer.get().find("GET /whole"), std::string::npos);
  EXPECT_LE(set_up_by_then, 3) << "connections set up before the request was answered";
  EXPECT_TRUE(drain(2000ms));
}

// A connection taken from the kernel before its head came, and still
// waiting for its set-up (the newest are set up first) when the budget
// makes it the one to give way, is looked at again there: its head has
// come, so it stays, with what it sent counted from its accept, is set up
// next and answered, and the next furthest behind goes in its stead.
TEST_F(HttpServerTest, AConnectionWhoseHeadCameAfterItsAcceptIsNotClosedBeforeItsSetUp) {
  auto placing = std::make_shared<std::atomic<int>>(0);
  SetUpGate first_gate, second_gate;
  HttpServerOptions options;
  options.head_timeout = std::chrono::hours(1);
  options.max_connections = 1;  // one set-up a turn
  options.unfinished.budget = 3;
  options.unfinished.queue = 3;
  options.before_placing = hold_set_ups(placing, {{0, first_gate.opened}, {1, second_gate.opened}});
  start([](HttpRequest r) -> Task<HttpResponse> { co_return echo(r); }, options);
  const std::uint16_t port = server_->local_port();
  Client first(port);
  ASSERT_TRUE(set_ups_reached(*placing, 1));
  Client late(port);
  Client newer(port);
  first_gate.open();
  // Both taken silent; the newer one's set-up is held.
  ASSERT_TRUE(set_ups_reached(*placing, 2));
  late.send("GET /late HTTP/1.1\r\nHost: h\r\n\r\n");
  Client x(port);
  Client y(port);
  second_gate.open();
  // x makes the first give way, y the late one, which has sent its head
  // meanwhile: the newer one goes in its stead.
  auto answer = std::async(std::launch::async, [&late] { return late.read_until("GET /late"); });
  const bool in_time = answer.wait_for(20s) == std::future_status::ready;
  if (!in_time) server_->begin_shutdown();
  EXPECT_TRUE(in_time);
  EXPECT_NE(answer.get().find("GET /late"), std::string::npos) << "the connection was closed before its set-up";
  EXPECT_TRUE(first.closed_by_peer());
  EXPECT_TRUE(newer.closed_by_peer());
  EXPECT_TRUE(drain(2000ms));
}

// A rule with no budget of unfinished connections (0) bounds nothing, and
// the door still takes every connection the kernel holds, a turn's worth
// at a time.
TEST_F(HttpServerTest, WithNoBudgetForUnfinishedConnectionsTheDoorStillTakesConnections) {
  HttpServerOptions options;
  options.unfinished.budget = 0;
  start([](HttpRequest r) -> Task<HttpResponse> { co_return echo(r); }, options);
  EXPECT_TRUE(served_in_time(server_->local_port(), "/first"));
  EXPECT_TRUE(served_in_time(server_->local_port(), "/second"));
  EXPECT_TRUE(drain(2000ms));
}

TEST_F(HttpServerTest, BindReportsAddressInUse) {
  start([](HttpRequest r) -> Task<HttpResponse> { co_return echo(r); });
  auto second = HttpServer::bind(runtime_.executor(),
                                 *SocketAddress::parse("127.0.0.1:" + std::to_string(server_->local_port())),
                                 [](HttpRequest r) -> Task<HttpResponse> { co_return echo(r); });
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().display().find("in use"), std::string::npos) << second.error().display();
}

// With a loop per worker, each connection is placed on one loop at its
// accept and all its work runs on that loop's thread: the handler, and
// the handler and a takeover (a phone session's path) after a blocking job
// and a timer. The takeover runs on the connection's strand of its loop's
// own executor, which a phone's session keeps as its own (a second strand
// nested in it would queue every step twice). The connections are spread
// over every loop in turn.
std::string thread_tag() { return std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())); }

Task<std::string> wait_and_tag() {
  auto job = [] {};
  (void)co_await run_blocking(std::move(job));
  asio::steady_timer timer(co_await current_executor(), 100us);
  co_await timer.async_wait(use_tuple);
  co_return thread_tag();
}

TEST(HttpServerLoopsTest, EachConnectionLivesOnOneLoopAndConnectionsTakeTheLoopsInTurn) {
  Runtime runtime(4, Runtime::Loops::per_worker);
  HttpHandler handler = [](HttpRequest r) -> Task<HttpResponse> {
    const std::string at_start = thread_tag();
    const std::string after_waits = co_await wait_and_tag();
    if (r.target != "/up") co_return HttpResponse::text(200, "tags " + at_start + " " + after_waits + " end");
    HttpResponse response = HttpResponse::empty(101);
    response.takeover = [at_start](std::unique_ptr<UpgradedStream> up, HttpRequest) -> Task<void> {
      const std::string in_takeover = thread_tag();
      const Executor connection = co_await current_executor();
      const bool loop_strand = connection.target<asio::strand<asio::io_context::executor_type>>() != nullptr;
      const bool kept = serial_executor(connection) == connection;
      const std::string where = "loop_strand=" + std::to_string(loop_strand) + " kept=" + std::to_string(kept) + " ";
      co_await asio::async_write(up->stream(), asio::buffer(where), use_tuple);
      const std::string after = co_await wait_and_tag();
      const std::string line = "tags " + at_start + " " + in_takeover + " " + after + " end";
      co_await asio::async_write(up->stream(), asio::buffer(line), use_tuple);
    };
    co_return response;
  };
  auto bound = HttpServer::bind(runtime.executor(), *SocketAddress::parse("127.0.0.1:0"), std::move(handler), {});
  ASSERT_TRUE(bound.ok()) << bound.error().display();
  std::shared_ptr<HttpServer> server = *bound;
  asio::co_spawn(runtime.executor(), server->run(), asio::detached);

  std::vector<std::string> homes;
  for (int i = 0; i < 8; ++i) {
    Client c(server->local_port());
    const std::string target = i % 2 == 0 ? "/plain" : "/up";
    c.send("GET " + target + " HTTP/1.1\r\nHost: h\r\n\r\n");
    const std::string answer = c.read_until(" end");
    const std::size_t from = answer.find("tags ");
    ASSERT_NE(from, std::string::npos) << answer;
    std::istringstream tags(answer.substr(from + 5));
    std::vector<std::string> seen;
    std::string tag;
    while (tags >> tag && tag != "end") seen.push_back(tag);
    ASSERT_EQ(seen.size(), target == "/up" ? 3u : 2u) << answer;
    if (target == "/up") {
      EXPECT_NE(answer.find("loop_strand=1 kept=1 "), std::string::npos) << answer;
    }
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 1u)
        << target << " ran on more than one thread: " << answer;
    homes.push_back(seen.front());
  }
  std::set<std::string> loops(homes.begin(), homes.end());
  EXPECT_EQ(loops.size(), 4u);
  for (const std::string& home : loops) EXPECT_EQ(std::count(homes.begin(), homes.end(), home), 2) << home;
  server->begin_shutdown();
  server->close_all();
}

// Past the spread's burst, newcomers stay on the loop the server was bound
// to (where its accept loop runs) instead of taking the loops in turn. The
// refill is one in 100 s here, so none comes during the test (the refill
// itself is the token bucket's, tested there).
TEST(HttpServerLoopsTest, NewcomersPastTheSpreadPaceStayOnTheDoorsLoop) {
  Runtime runtime(4, Runtime::Loops::per_worker);
  HttpHandler handler = [](HttpRequest) -> Task<HttpResponse> {
    co_return HttpResponse::text(200, "tag " + thread_tag() + " end");
  };
  HttpServerOptions options;
  options.spread_burst = 4;
  options.spread_per_second = 0.01;
  const Executor door = runtime.loop_executor(2);
  auto bound = HttpServer::bind(door, *SocketAddress::parse("127.0.0.1:0"), std::move(handler), options);
  ASSERT_TRUE(bound.ok()) << bound.error().display();
  std::shared_ptr<HttpServer> server = *bound;
  asio::co_spawn(door, server->run(), asio::detached);
  const std::string door_tag = asio::co_spawn(door, []() -> Task<std::string> { co_return thread_tag(); },
                                              asio::use_future)
                                   .get();
  auto home_of_a_newcomer = [&] {
    Client c(server->local_port());
    c.send("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    const std::string answer = c.read_until(" end");
    const std::size_t from = answer.find("tag ");
    return from == std::string::npos ? answer : answer.substr(from + 4, answer.size() - from - 8);
  };
  std::set<std::string> burst;
  for (int i = 0; i < 4; ++i) burst.insert(home_of_a_newcomer());
  EXPECT_EQ(burst.size(), 4u) << "the burst is spread over every loop";
  for (int i = 0; i < 8; ++i) EXPECT_EQ(home_of_a_newcomer(), door_tag) << "newcomer " << i << " past the burst";
  server->begin_shutdown();
  server->close_all();
}

// A stop that begins while a connection is being placed: the accept loop's
// frame (on the door's loop) and the frame awaiting it (on the loop that
// started the server, as serve starts it) are both still suspended when the
// runtime goes. Everything they hold of either loop is released with the
// runtime, before any loop goes (AddressSanitizer reports a use after free
// otherwise), and the connection held there is closed.
TEST(HttpServerLoopsTest, AStopWhileAConnectionIsBeingPlacedReleasesItWithTheRuntime) {
  for (std::size_t door_loop : {1u, 0u}) {
    std::optional<Client> client;
    std::size_t left_open = 0;
    {
      Runtime runtime(2, Runtime::Loops::per_worker);
      auto reached = std::make_shared<std::promise<void>>();
      HttpServerOptions options;
      options.before_placing = [reached]() -> Task<void> {
        reached->set_value();
        asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await never.async_wait(use_tuple);
      };
      HttpHandler handler = [](HttpRequest) -> Task<HttpResponse> { co_return HttpResponse::text(200, "ok"); };
      const Executor door = runtime.loop_executor(door_loop);
      const Executor starter = runtime.loop_executor(1 - door_loop);
      auto bound = HttpServer::bind(door, *SocketAddress::parse("127.0.0.1:0"), std::move(handler), options);
      ASSERT_TRUE(bound.ok()) << bound.error().display();
      std::shared_ptr<HttpServer> server = *bound;
      asio::co_spawn(starter, server->run(), asio::detached);
      client.emplace(server->local_port());
      client->send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
      ASSERT_EQ(reached->get_future().wait_for(10s), std::future_status::ready);
      server->begin_shutdown();
      Task<bool> drain = server->wait_drained(2000ms);
      EXPECT_TRUE(asio::co_spawn(starter, std::move(drain), asio::use_future).get());
      left_open = server->open_connections();
    }
    EXPECT_EQ(left_open, 0u) << "door on loop " << door_loop;
    EXPECT_TRUE(client->closed_by_peer()) << "door on loop " << door_loop;
  }
}

// A stop while newcomers keep arriving, spread over four loops: every
// connection made before the stop began, whether the door took it or the
// kernel still held it, is closed, and the drain ends with none open. The
// stop closes each silent connection on its own loop's strand while the
// accept loop, on the door's loop, may be publishing a newer one and
// starting its first wait; rounds give that meeting more chances
// (ThreadSanitizer watches it in scripts/tsan). A connection whose
// handshake ends while the listener closes may be dropped by the kernel
// without a reset, so those made after the stop began are not counted.
TEST(HttpServerLoopsTest, AStopAmongArrivingNewcomersClosesEveryOne) {
  Runtime runtime(4, Runtime::Loops::per_worker);
  for (int round = 0; round < 4; ++round) {
    HttpHandler handler = [](HttpRequest) -> Task<HttpResponse> { co_return HttpResponse::text(200, "ok"); };
    const Executor door = runtime.loop_executor(0);
    auto bound = HttpServer::bind(door, *SocketAddress::parse("127.0.0.1:0"), std::move(handler), {});
    ASSERT_TRUE(bound.ok()) << bound.error().display();
    std::shared_ptr<HttpServer> server = *bound;
    asio::co_spawn(door, server->run(), asio::detached);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(server->local_port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Connects until the door is closed to it, or 300 times.
    std::vector<int> opened;
    std::atomic<std::size_t> count{0};
    std::thread opener([&] {
      while (opened.size() < 300) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
          ::close(fd);
          break;
        }
        opened.push_back(fd);
        count.store(opened.size());
      }
    });
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (count.load() < 40 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
    const std::size_t before_stop = count.load();
    server->begin_shutdown();
    opener.join();
    EXPECT_TRUE(asio::co_spawn(door, server->wait_drained(2000ms), asio::use_future).get()) << "round " << round;
    EXPECT_EQ(server->open_connections(), 0u) << "round " << round;
    std::size_t closed = 0;
    for (std::size_t i = 0; i < before_stop; ++i) {
      pollfd p{opened[i], POLLIN, 0};
      char c = 0;
      if (::poll(&p, 1, 5000) == 1 && ::recv(opened[i], &c, 1, 0) <= 0) ++closed;
    }
    for (const int fd : opened) ::close(fd);
    EXPECT_GE(before_stop, 40u) << "round " << round;
    EXPECT_EQ(closed, before_stop) << "round " << round;
  }
}

// The door adopts the descriptors it accepts itself, telling Asio they are
// non-blocking and not duplicated, so that closing one deletes nothing from
// the epoll set by hand: the socket still reads, and the descriptor number
// its close frees is registered and read from again.
TEST(AdoptedSocketTest, AnAdoptedConnectionWorksAndItsDescriptorNumberIsAdoptedAgainAfterItsClose) {
  asio::io_context ioc;
  asio::ip::tcp::acceptor acceptor(ioc, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  acceptor.non_blocking(true);
  int last_fd = -1;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    asio::ip::tcp::socket client(ioc);
    client.connect(acceptor.local_endpoint());
    pollfd pfd{acceptor.native_handle(), POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, 5'000), 1);
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    ASSERT_GE(fd, 0);
    if (round > 0) {
      EXPECT_EQ(fd, last_fd);  // the number the last round closed
    }
    last_fd = fd;
    asio::ip::tcp::socket adopted(ioc);
    ASSERT_FALSE(adopt_accepted_socket(adopted, asio::ip::tcp::v4(), fd));
    EXPECT_TRUE(adopted.native_non_blocking());

    std::string got(5, '\0');
    bool read_done = false;
    asio::async_read(adopted, asio::buffer(got), [&](boost::system::error_code ec, std::size_t) {
      EXPECT_FALSE(ec);
      read_done = true;
    });
    asio::write(client, asio::buffer(std::string("hello")));
    ioc.restart();
    ioc.run_for(std::chrono::seconds(5));
    EXPECT_TRUE(read_done);
    EXPECT_EQ(got, "hello");
    adopted.close();
  }
}

}  // namespace
}  // namespace dz::api
