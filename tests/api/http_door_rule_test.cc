// The HTTP door under floods of connections that never finish their
// request, each reopened as soon as the door closes it, against a plain
// echo service: a request on a new connection is answered promptly while
// the flood holds the door, and an upload that keeps sending survives a
// door full of stalled bodies.
#include "api/http_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime.h"

namespace dz::api {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A blocking loopback connection to `port` with a receive time limit, or -1.
int connect_to(std::uint16_t port, std::chrono::milliseconds receive_limit = 20s) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const timeval limit{static_cast<time_t>(receive_limit.count() / 1000),
                      static_cast<suseconds_t>(receive_limit.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the end of a response's first line, or the close; what came.
std::string read_status_line(int fd) {
  std::string got;
  char c;
  while (got.find("\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) got.push_back(c);
  return got;
}

// `count` connections that each write `holder` and nothing more, from a
// thread of their own; each one the door closes is reopened at once, as
// an attacker that wants to keep the door would.
class Flood {
 public:
  Flood(std::uint16_t port, std::string holder, int count) : port_(port), holder_(std::move(holder)) {
    fds_.assign(static_cast<std::size_t>(count), -1);
    for (int& fd : fds_) fd = open_one();
    thread_ = std::thread([this] { run(); });
  }
  ~Flood() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  int reopened() const { return reopened_.load(); }

 private:
  int open_one() {
    const int fd = connect_to(port_);
    if (fd >= 0 && !holder_.empty()) send_all(fd, holder_);
    return fd;
  }
  void run() {
    std::vector<pollfd> polled(fds_.size());
    while (!stop_) {
      for (std::size_t i = 0; i < fds_.size(); ++i) polled[i] = {fds_[i], POLLIN, 0};
      if (::poll(polled.data(), polled.size(), 10) <= 0) continue;
      for (std::size_t i = 0; i < fds_.size() && !stop_; ++i) {
        if (polled[i].revents == 0 && fds_[i] >= 0) continue;
        char drop[4096];
        if (fds_[i] >= 0 && ::recv(fds_[i], drop, sizeof drop, MSG_DONTWAIT) > 0) continue;  // an answer
        if (fds_[i] >= 0) ::close(fds_[i]);
        fds_[i] = open_one();
        ++reopened_;
      }
    }
  }

  std::uint16_t port_;
  std::string holder_;
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<int> reopened_{0};
  std::thread thread_;
};

class HttpDoorRuleTest : public ::testing::Test {
 protected:
  void start(HttpServerOptions options) {
    auto bound = HttpServer::bind(
        runtime_.executor(), *SocketAddress::parse("127.0.0.1:0"),
        [](HttpRequest r) -> Task<HttpResponse> { co_return HttpResponse::text(200, r.target + " " + r.body); },
        options);
    ASSERT_TRUE(bound.ok()) << bound.error().display();
    server_ = *bound;
    asio::co_spawn(runtime_.executor(), server_->run(), asio::detached);
  }
  void TearDown() override {
    if (!server_) return;
    server_->begin_shutdown();
    server_->close_all();
  }
  // The slowest of a few requests on new connections, 100 ms apart (a
  // request not answered counts as the receive limit).
  std::chrono::milliseconds slowest_request() {
    std::chrono::milliseconds slowest{0};
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(100ms);
      const auto began = std::chrono::steady_clock::now();
      const int fd = connect_to(server_->local_port());
      std::string got;
      if (fd >= 0) {
        send_all(fd, "GET /probe HTTP/1.1\r\nHost: h\r\n\r\n");
        got = read_status_line(fd);
        ::close(fd);
      }
      auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
      if (got.rfind("HTTP/1.1 200", 0) != 0) took = 20s;
      slowest = std::max(slowest, took);
    }
    return slowest;
  }

  // A door whose budget of unfinished connections and queue are cut to
  // 256, so that a flood of 300 overruns them; its time limits longer than
  // the test, so that only the door's rule closes anyone.
  static HttpServerOptions overrun_door(std::size_t places) {
    HttpServerOptions options;
    options.head_timeout = std::chrono::hours(1);
    options.body_timeout = std::chrono::hours(1);
    options.max_connections = places;
    options.unfinished.budget = 256;
    options.unfinished.queue = 256;
    return options;
  }

  Runtime runtime_{2};
  std::shared_ptr<HttpServer> server_;
};

// An upload's head and its 8,000 bytes, 1,000 at a time with `pause`
// between them; false when the door cut it while it was sending.
bool send_slow_upload(int fd, std::chrono::milliseconds pause) {
  bool sent = send_all(fd, "POST /upload HTTP/1.1\r\nHost: h\r\nContent-Length: 8000\r\n\r\n");
  const std::string body(8000, 'u');
  for (std::size_t at = 0; sent && at < body.size(); at += 1000) {
    sent = send_all(fd, std::string_view(body).substr(at, 1000));
    if (at + 1000 < body.size()) std::this_thread::sleep_for(pause);
  }
  return sent;
}

// What a flood's connections hold the door with.
struct Holder {
  const char* name;
  std::string bytes;
};

const Holder kHolders[] = {
    {"one byte then nothing", "G"},
    {"a partial head", "GET /never-finished HTTP/1.1\r\nHost: h\r\n"},
    {"a head with a body that never comes", "POST /upload HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\n"},
    {"nothing at all", ""},
    {"a head asking to be invited whose body never comes",
     "POST /upload HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 1000\r\n\r\n"},
};

// Today's door let a request wait behind every queued connection (0.76 s
// behind 2,000 one-byte connections in a release build, 4.7 s behind
// 12,000); the door's goal is 100 ms, which its benchmark measures. A
// sanitizer build on a loaded two-processor machine is several times
// slower, so the bound here only tells a door that keeps newcomers behind
// the flood from one that does not.
constexpr auto kPrompt = 1s;

// An upload that asks to be invited before its body, as curl sends one:
// it is invited within kPrompt, sends its body and is answered 200.
void expect_invited_and_answered(int upload) {
  ASSERT_TRUE(send_all(upload, "POST /upload HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 8000\r\n\r\n"));
  pollfd invited{upload, POLLIN, 0};
  const int ready = ::poll(&invited, 1, static_cast<int>(std::chrono::milliseconds(kPrompt).count()));
  const std::string go_on = ready > 0 ? read_status_line(upload) : std::string("(no answer within the wait)");
  EXPECT_EQ(go_on.rfind("HTTP/1.1 100", 0), 0u) << "not invited: " << go_on;
  // The rest of the interim answer, then the body, as the client sends it
  // once invited or once its wait is over.
  if (ready > 0) read_status_line(upload);
  EXPECT_TRUE(send_all(upload, std::string(8000, 'u')));
  const std::string answer = read_status_line(upload);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << "the upload was not answered: " << answer;
}

TEST_F(HttpDoorRuleTest, ARequestIsAnsweredPromptlyWhileAFloodHoldsTheDoor) {
  struct Scale {
    const char* name;
    int connections;
    std::size_t places;
  };
  // A few hundred beside a door scaled down to 32 places, and a few
  // thousand at the door's real numbers.
  const Scale scales[] = {{"300 beside 32 places", 300, 32}, {"3,000 at the real numbers", 3000, 128}};
  for (const Scale& scale : scales) {
    for (const Holder& holder : kHolders) {
      SCOPED_TRACE(std::string(scale.name) + ", " + holder.name);
      HttpServerOptions options;
      // Longer than the test: only the door's rule lets a request in.
      options.head_timeout = std::chrono::hours(1);
      options.body_timeout = std::chrono::hours(1);
      options.max_connections = scale.places;
      start(options);
      {
        Flood flood(server_->local_port(), holder.bytes, scale.connections);
        std::this_thread::sleep_for(200ms);  // the flood holds the door
        EXPECT_LT(slowest_request(), kPrompt);
      }
      TearDown();
      server_.reset();
    }
  }
}

// Reads one whole answer on a kept-alive connection: its head and its
// Content-Length of body; false when the connection ended first.
bool read_whole_answer(int fd) {
  std::string got;
  char c;
  while (got.find("\r\n\r\n") == std::string::npos) {
    if (::recv(fd, &c, 1, 0) != 1) return false;
    got.push_back(c);
  }
  const std::size_t at = got.find("Content-Length: ");
  if (at == std::string::npos) return false;
  std::size_t left = std::stoul(got.substr(at + 16));
  char body[256];
  while (left > 0) {
    const ssize_t n = ::recv(fd, body, std::min(left, sizeof body), 0);
    if (n <= 0) return false;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// A door allowed almost none of its loop for taking in new connections
// (a hundredth), while clients on kept-alive connections keep that loop
// busy with requests back to back: the share stays spent however long the
// door holds its intake, and a request on a new connection is answered
// all the same, taken in when it has waited the longest a hold may last.
// A door that held its intake until the share came back never answered it.
TEST_F(HttpDoorRuleTest, ANewConnectionIsTakenInWhileServedConnectionsKeepTheShareSpent) {
  HttpServerOptions options;
  options.intake_share = 0.01;
  start(options);
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> busy;
  for (int i = 0; i < 4; ++i) {
    busy.emplace_back([&] {
      const int fd = connect_to(server_->local_port(), 2s);
      while (fd >= 0 && !stop.load() && send_all(fd, "GET /busy HTTP/1.1\r\nHost: h\r\n\r\n") &&
             read_whole_answer(fd)) {
        ++answered;
      }
      if (fd >= 0) ::close(fd);
    });
  }
  std::this_thread::sleep_for(200ms);  // the share is spent
  for (int i = 0; i < 5; ++i) {
    const int fd = connect_to(server_->local_port(), 2s);
    ASSERT_GE(fd, 0);
    send_all(fd, "GET /probe HTTP/1.1\r\nHost: h\r\n\r\n");
    const std::string got = read_status_line(fd);
    ::close(fd);
    EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << "request " << i << " on a new connection: " << got;
  }
  const int before = answered.load();
  std::this_thread::sleep_for(50ms);
  EXPECT_GT(answered.load(), before) << "the kept-alive clients stopped: the loop was not kept busy";
  stop = true;
  for (std::thread& t : busy) t.join();
}

// A flood of more connections than the budget of unfinished ones (scaled
// down to 256), each reopened as closed: every newcomer makes one give way,
// and a request whose head came whole is never that one (before, about
// half of them were closed before their turn). Heads that ask to be
// invited wait judged by their bytes, and once invited their bodies that
// never come fall behind and give way as any other.
TEST_F(HttpDoorRuleTest, AWholeRequestIsNotClosedWhenAFloodOverrunsTheBudget) {
  for (const Holder& holder : {kHolders[0], kHolders[2], kHolders[4]}) {
    SCOPED_TRACE(holder.name);
    start(overrun_door(32));
    {
      Flood flood(server_->local_port(), holder.bytes, 300);
      std::this_thread::sleep_for(200ms);
      EXPECT_LT(slowest_request(), kPrompt);
      EXPECT_GT(flood.reopened(), 0) << "the budget was never overrun";
    }
    TearDown();
    server_.reset();
  }
}

// The same flood with an upload of 8,000 bytes written 1,000 every 100 ms
// on a connection opened once the flood holds the door: every newcomer
// makes one give way, and the upload, which keeps sending, is never that
// one. Before, 300 heads asking to be invited whose bodies never came
// (each queued as owing nothing) outranked it, and it was closed every
// time.
TEST_F(HttpDoorRuleTest, AnUploadThatKeepsSendingIsNotClosedWhenAFloodOverrunsTheBudget) {
  for (const Holder& holder : {kHolders[0], kHolders[2], kHolders[4]}) {
    SCOPED_TRACE(holder.name);
    start(overrun_door(32));
    {
      Flood flood(server_->local_port(), holder.bytes, 300);
      std::this_thread::sleep_for(200ms);
      const int upload = connect_to(server_->local_port());
      ASSERT_GE(upload, 0);
      const bool sent = send_slow_upload(upload, 100ms);
      const std::string answer = read_status_line(upload);
      ::close(upload);
      EXPECT_TRUE(sent) << "the upload was cut while sending";
      EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << "the upload was not answered: " << answer;
      EXPECT_GT(flood.reopened(), 0) << "the budget was never overrun";
    }
    TearDown();
    server_.reset();
  }
}

// An upload of 8,000 bytes written 1,000 every 100 ms (and, as the
// control, every 40 ms) beside as many connections as the door has places
// holding POST heads whose body never comes, reopened as closed: the door
// is full of stalled bodies, yet the upload, which keeps sending, is
// answered, and so is a request on a new connection. The door is scaled
// down to 16 places, so that a sanitizer build's door turns its whole
// flood over between two of the upload's pieces as a release build's does
// with 128.
TEST_F(HttpDoorRuleTest, AnUploadThatKeepsSendingSurvivesADoorFullOfStalledBodies) {
  constexpr std::size_t kPlaces = 16;
  for (const auto pause : {100ms, 40ms}) {
    SCOPED_TRACE("1,000 bytes every " + std::to_string(pause.count()) + " ms");
    HttpServerOptions options;
    options.body_timeout = std::chrono::hours(1);
    options.max_connections = kPlaces;
    start(options);
    const int upload = connect_to(server_->local_port());
    ASSERT_GE(upload, 0);
    Flood flood(server_->local_port(), kHolders[2].bytes, kPlaces);
    std::this_thread::sleep_for(100ms);
    const bool sent = send_slow_upload(upload, pause);
    const std::string answer = read_status_line(upload);
    ::close(upload);
    EXPECT_TRUE(sent) << "the upload was cut while sending";
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << "the upload was not answered: " << answer;
    EXPECT_LT(slowest_request(), kPrompt);
    EXPECT_GT(flood.reopened(), 0) << "no stalled body gave way: the door was never full";
    TearDown();
    server_.reset();
  }
}

// An upload that asks to be invited before it sends its body (as curl does
// for a large one) waits for the door, not the door for it: on a
// connection opened a moment before its request (its clock runs from its
// accept, as every connection's does), beside a door full of stalled
// bodies and a flood of them queued, reopened as closed, it is invited
// within the second such a client waits before it sends its body anyway,
// and answered. Before, it fell behind the flood's fresh connections while
// it waited and was not invited in time; after its body came uninvited,
// beside 3,000 with 16 places it was closed some 10 s later.
TEST_F(HttpDoorRuleTest, AnUploadThatAsksToBeInvitedIsInvitedBesideAFloodOfStalledBodies) {
  struct Scale {
    const char* name;
    int connections;
    std::size_t places;
  };
  const Scale scales[] = {{"300 beside 16 places", 300, 16}, {"3,000 at the real numbers", 3000, 128}};
  for (const Scale& scale : scales) {
    SCOPED_TRACE(scale.name);
    HttpServerOptions options;
    options.body_timeout = std::chrono::hours(1);
    options.max_connections = scale.places;
    start(options);
    const int upload = connect_to(server_->local_port());
    ASSERT_GE(upload, 0);
    {
      Flood flood(server_->local_port(), kHolders[2].bytes, scale.connections);
      std::this_thread::sleep_for(200ms);  // the flood holds the door
      expect_invited_and_answered(upload);
      ::close(upload);
      // The flood's thread reopens what the door closed on its next look
      // (some milliseconds, longer on a loaded machine).
      for (int i = 0; i < 200 && flood.reopened() == 0; ++i) std::this_thread::sleep_for(10ms);
      EXPECT_GT(flood.reopened(), 0) << "no stalled body gave way: the door was never full";
    }
    TearDown();
    server_.reset();
  }
}

// At the budget (cut to 256, 300 stalled bodies reopened as closed) such
// an upload, connected once the flood holds the door, is judged by its
// bytes as every unfinished connection is, not kept apart: a flood's
// stalled bodies are further behind, and it is invited within the second
// and answered.
TEST_F(HttpDoorRuleTest, AnUploadThatAsksToBeInvitedIsInvitedWhenStalledBodiesOverrunTheBudget) {
  for (const std::size_t places : {16, 128}) {
    SCOPED_TRACE(std::to_string(places) + " places");
    start(overrun_door(places));
    {
      Flood flood(server_->local_port(), kHolders[2].bytes, 300);
      std::this_thread::sleep_for(200ms);  // the flood holds the door
      const int upload = connect_to(server_->local_port());
      ASSERT_GE(upload, 0);
      expect_invited_and_answered(upload);
      ::close(upload);
      EXPECT_GT(flood.reopened(), 0) << "the budget was never overrun";
    }
    TearDown();
    server_.reset();
  }
}

// A door whose places are all held by heads invited to send a body that
// never comes: a request whose head came whole takes the place of one of
// them once it has had the moment its client needs to answer, not the
// grace a head still coming is allowed (made longer than the test here;
// at its real 125 ms, such a request waited 72-103 ms behind a flood of
// such heads, each invited a moment before, in a release build). A holder
// that keeps its body coming is not the one that gives way.
TEST_F(HttpDoorRuleTest, AWholeRequestDoesNotWaitForTheGraceOfHeadsInvitedToABodyThatNeverComes) {
  HttpServerOptions options;
  options.head_timeout = std::chrono::hours(1);
  options.body_timeout = std::chrono::hours(1);
  options.max_connections = 4;
  options.unfinished.grace = 40960;  // 10 s at the minimum rate
  start(options);
  std::vector<int> holders;
  for (int i = 0; i < 4; ++i) {
    const int fd = connect_to(server_->local_port(), 5s);
    ASSERT_GE(fd, 0);
    holders.push_back(fd);
    ASSERT_TRUE(
        send_all(fd, "POST /upload HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 9000\r\n\r\n"));
    const std::string go_on = read_status_line(fd);
    ASSERT_EQ(go_on.rfind("HTTP/1.1 100", 0), 0u) << "holder " << i << " not invited: " << go_on;
    read_status_line(fd);  // the interim answer's end
  }
  // The first invited keeps its body coming, well ahead of the minimum
  // rate (its first piece is in before the request comes), 8,000 of its
  // 9,000 bytes at most: it is never answered.
  ASSERT_TRUE(send_all(holders.front(), std::string(2000, 'u')));
  std::atomic<bool> stop{false};
  std::atomic<bool> cut{false};
  std::thread sender([&] {
    for (int i = 0; i < 30 && !stop.load() && !cut.load(); ++i) {
      std::this_thread::sleep_for(20ms);
      if (!send_all(holders.front(), std::string(200, 'u'))) cut = true;
    }
  });
  // Failures are expected, not asserted, while the sender runs.
  const int fd = connect_to(server_->local_port(), 5s);
  std::string got = "(no connection)";
  if (fd >= 0) {
    send_all(fd, "GET /probe HTTP/1.1\r\nHost: h\r\n\r\n");
    got = read_status_line(fd);
    ::close(fd);
  }
  EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << "the request was not answered within 5 s: " << got;
  stop = true;
  sender.join();
  // The one that gave way was one whose body never came.
  EXPECT_FALSE(cut.load()) << "the holder that kept sending was cut while it sent";
  char c;
  EXPECT_EQ(::recv(holders.front(), &c, 1, MSG_DONTWAIT), -1) << "the holder that kept sending was closed";
  int closed = 0;
  for (std::size_t i = 1; i < holders.size(); ++i) {
    pollfd p{holders[i], POLLIN, 0};
    if (::poll(&p, 1, 0) > 0 && ::recv(holders[i], &c, 1, MSG_DONTWAIT) == 0) ++closed;
  }
  EXPECT_GE(closed, 1) << "no silent holder gave way";
  for (int h : holders) ::close(h);
}

// An upload queued for the one place (held by another upload that keeps
// sending) keeps writing its body into its socket, where nobody reads it
// until it is placed, while silent newcomers, one every 20 ms, overrun a
// budget of 3: each makes the one furthest behind give way, and the
// queued upload, judged by what it had sent when it was first heard,
// stood behind every newcomer within some 300 ms and was closed while it
// sent. What waits unread in its socket is what it has sent: it keeps its
// turn, the newcomers give way, and both uploads are answered.
TEST_F(HttpDoorRuleTest, AQueuedUploadIsJudgedByWhatItHasSentWhenNewcomersOverrunTheBudget) {
  HttpServerOptions options;
  options.head_timeout = std::chrono::hours(1);
  options.body_timeout = std::chrono::hours(1);
  options.max_connections = 1;
  options.unfinished.budget = 3;
  options.unfinished.queue = 3;
  start(options);
  // 1,000 bytes every 50 ms, some five times the rate the door expects.
  const auto upload = [](int fd, int pieces) {
    bool sent = send_all(fd, "POST /upload HTTP/1.1\r\nHost: h\r\nContent-Length: " +
                                 std::to_string(pieces * 1000) + "\r\n\r\n");
    for (int i = 0; sent && i < pieces; ++i) {
      sent = send_all(fd, std::string(1000, 'u'));
      if (i + 1 < pieces) std::this_thread::sleep_for(50ms);
    }
    return sent;
  };
  const int holder = connect_to(server_->local_port());
  ASSERT_GE(holder, 0);
  // Sends for 1.6 s, past the queued upload's whole body and the newcomers.
  std::thread holding([&] { EXPECT_TRUE(upload(holder, 32)) << "the place holder was cut while sending"; });
  std::this_thread::sleep_for(100ms);  // the holder has the place
  const int queued = connect_to(server_->local_port());
  ASSERT_GE(queued, 0);
  std::atomic<int> newcomers_closed{0};
  std::thread newcomers([&] {
    std::this_thread::sleep_for(300ms);
    std::vector<int> open;
    for (int i = 0; i < 50; ++i) {
      open.push_back(connect_to(server_->local_port()));
      std::this_thread::sleep_for(20ms);
    }
    for (const int fd : open) {
      char c;
      if (fd >= 0 && ::recv(fd, &c, 1, MSG_DONTWAIT) == 0) ++newcomers_closed;
      if (fd >= 0) ::close(fd);
    }
  });
  const bool sent = upload(queued, 20);
  const std::string answer = read_status_line(queued);
  newcomers.join();
  holding.join();
  const std::string held_answer = read_status_line(holder);
  ::close(queued);
  ::close(holder);
  EXPECT_TRUE(sent) << "the queued upload was cut while sending";
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << "the queued upload was not answered: " << answer;
  EXPECT_EQ(held_answer.rfind("HTTP/1.1 200", 0), 0u) << "the place holder was not answered: " << held_answer;
  EXPECT_GT(newcomers_closed.load(), 0) << "the budget was never overrun";
}

}  // namespace
}  // namespace dz::api
