// The HTTP door when the process runs out of descriptors: a flood of
// silent connections larger than the descriptor limit must not keep a
// client out. A binary of its own, as it lowers the process's limit.
#include "api/http_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <string>

#include "platform/runtime.h"
#include "test_support/log_capture.h"

namespace dz::api {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The flood, in a child process with a limit of its own: more silent
// connections than the door's process may hold descriptors, each one the
// door closes opened again. Set up before the fork, as the child may only
// make system calls (the parent has threads).
//
// 1,024 more than the door's limit of 4,096. What the door cannot hold
// waits in the kernel's queue, first come first taken, so the request waits
// behind every one queued before it (each accepted, and one furthest behind
// closed for it, then reopened behind the request): its wait is that queue
// over the door's pace, some 180 us of a processor a connection in a
// sanitizer build. With 6,000, some 1,900 ahead, the door's share of two
// processors beside five other door tests answered in 0.5-1.04 s; 1,024
// over is still far past what the door may hold.
constexpr int kFlood = 4096 + 1024;
pollfd flood_fds[kFlood + 1];

int open_silent(const sockaddr_in& door) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd >= 0) ::connect(fd, reinterpret_cast<const sockaddr*>(&door), sizeof door);
  return fd;
}

[[noreturn]] void run_flood(const sockaddr_in& door, int stop_fd, int stop_writer, rlim_t descriptors) {
  ::close(stop_writer);  // so that the parent's close ends the flood
  const rlimit raised{descriptors, descriptors};
  ::setrlimit(RLIMIT_NOFILE, &raised);
  flood_fds[0] = {stop_fd, POLLIN, 0};
  for (int i = 1; i <= kFlood; ++i) flood_fds[i] = {open_silent(door), POLLIN, 0};
  for (;;) {
    if (::poll(flood_fds, kFlood + 1, 50) < 0) continue;
    if (flood_fds[0].revents != 0) ::_exit(0);  // the test is over
    for (int i = 1; i <= kFlood; ++i) {
      if (flood_fds[i].revents == 0) continue;
      ::close(flood_fds[i].fd);
      flood_fds[i].fd = open_silent(door);
    }
  }
}

TEST(HttpDoorDescriptors, OutOfDescriptorsTheFurthestBehindGivesWayAndARequestIsAnswered) {
  test::LogCapture log;
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  ASSERT_GE(before.rlim_max, static_cast<rlim_t>(kFlood + 64)) << "the flood needs more descriptors than the limit";

  Runtime runtime(2);
  HttpServerOptions options;
  // Longer than the test: only the door's answer to running out lets the
  // request in.
  options.head_timeout = std::chrono::hours(1);
  options.warning_window = 300ms;
  auto bound = HttpServer::bind(
      runtime.executor(), *SocketAddress::parse("127.0.0.1:0"),
      [](HttpRequest r) -> Task<HttpResponse> { co_return HttpResponse::text(200, r.target); }, options);
  ASSERT_TRUE(bound.ok()) << bound.error().display();
  std::shared_ptr<HttpServer> server = *bound;
  asio::co_spawn(runtime.executor(), server->run(), asio::detached);

  sockaddr_in door{};
  door.sin_family = AF_INET;
  door.sin_port = htons(server->local_port());
  door.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The request's socket is made now: once the flood is in, this process
  // has no descriptor left to make one.
  const int request = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(request, 0);
  const timeval receive_limit{5, 0};
  ::setsockopt(request, SOL_SOCKET, SO_RCVTIMEO, &receive_limit, sizeof receive_limit);
  // Bounds the connect as well.
  ::setsockopt(request, SOL_SOCKET, SO_SNDTIMEO, &receive_limit, sizeof receive_limit);
  int stop[2];
  ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);

  const rlimit lowered{4096, before.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const pid_t flood = ::fork();
  ASSERT_GE(flood, 0);
  if (flood == 0) run_flood(door, stop[0], stop[1], before.rlim_max);
  ::close(stop[0]);

  // The door has taken every descriptor it may once it first runs out, and
  // says so at once.
  const bool ran_out = log.wait_for(
      "WARN out of descriptors: unfinished connections furthest behind closed for new ones connections=", 20s);
  const auto began = std::chrono::steady_clock::now();
  std::string got;
  if (::connect(request, reinterpret_cast<const sockaddr*>(&door), sizeof door) == 0) {
    const std::string_view head = "GET /through HTTP/1.1\r\nHost: h\r\n\r\n";
    if (::send(request, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size())) {
      char c;
      while (got.find("\r\n") == std::string::npos && ::recv(request, &c, 1, 0) == 1) got.push_back(c);
    }
  }
  const auto took = std::chrono::steady_clock::now() - began;
  ::close(request);

  ::close(stop[1]);
  int status = 0;
  ::waitpid(flood, &status, 0);
  server->begin_shutdown();
  server->close_all();
  ::setrlimit(RLIMIT_NOFILE, &before);

  ASSERT_TRUE(ran_out) << "the door never ran out of descriptors: " << log.text();
  EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << "the request was not answered: " << got;
  EXPECT_LT(took, 1s);
}

}  // namespace
}  // namespace dz::api
