// The HTTP door under a flood of refused requests with large bodies: a
// server in a process of its own (so its resident memory is its own), 600
// loopback connections each sending a browser `Origin` header and all but
// the last byte of a 2 MiB body. The guards answer on the head, so the
// bodies are never buffered: the child's peak resident size stays small
// and the health probe is still answered while the flood's sockets are
// open.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "api/http_server.h"
#include "api/http_test_client.h"
#include "api/router.h"
#include "platform/runtime.h"

namespace dz::api {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr int kConnections = 600;
constexpr std::size_t kBody = 2'097'152;

// Set in the server's process: the descriptor it writes its port to.
constexpr const char* kServerPortFd = "DZ_DOOR_MEMORY_PORT_FD";

// The server: the guarded router with a health probe and a body route, on
// its own runtime, until it is killed. Writes its port to `fd`.
[[noreturn]] void serve_child(int fd) {
  Runtime runtime(2);
  Router router;
  router.route("GET", "/api/health-probe",
               [](HttpRequest) -> Task<HttpResponse> { co_return HttpResponse::json(200, R"({"ok":true})"); });
  router.route("POST", "/v1/tasks/start", [](HttpRequest r) -> Task<HttpResponse> {
    co_return HttpResponse::json(200, std::to_string(r.body.size()));
  });
  auto bound = HttpServer::bind(runtime.executor(), *SocketAddress::parse("127.0.0.1:0"),
                                make_api_service(std::move(router), std::nullopt));
  if (!bound) _exit(2);
  auto server = *bound;
  asio::co_spawn(runtime.executor(), server->run(), asio::detached);
  std::uint16_t port = server->local_port();
  if (write(fd, &port, sizeof port) != static_cast<ssize_t>(sizeof port)) _exit(3);
  for (;;) pause();
}

// A field of /proc/<pid>/status in kB ("VmRSS", "VmHWM").
long status_kb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

struct Flood {
  asio::io_context ioc;
  std::vector<std::unique_ptr<tcp::socket>> sockets;
  int finished = 0;
};

// Connects and sends the head and all but the last byte of the body; the
// socket stays open afterwards. A write cut short by the server's close
// counts as finished too.
Task<void> flood_one(Flood& flood, tcp::socket& socket, std::uint16_t port, const std::string& bytes) {
  auto [cec] = co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                            asio::as_tuple(asio::use_awaitable));
  if (!cec) co_await asio::async_write(socket, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  ++flood.finished;
}

// Starts this program again, running this test alone, as the server. A
// fork of this process would do only while it has no other thread and
// little memory: after other tests, one of their threads may hold a lock
// at the fork (the address sanitizer's allocator's among them) and the
// child hang in its first allocation, and the child would start with this
// process's resident pages as its own (some 260 MB after the suites before
// this one, in the sanitizer's build, against some 50 MB started afresh).
pid_t spawn_server(int port_fd, int other_fd) {
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = std::string("--gtest_filter=") + ::testing::UnitTest::GetInstance()->current_test_suite()->name() +
                       "." + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::string variable = std::string(kServerPortFd) + "=" + std::to_string(port_fd);
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  env.push_back(variable.data());
  env.push_back(nullptr);
  std::string name = exe;
  char* argv[] = {name.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, other_fd);
  // Its test runner's own report is not this test's output.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t child = -1;
  const int failed = posix_spawn(&child, exe.c_str(), &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  return failed == 0 ? child : -1;
}

TEST(HttpDoorMemory, RefusedBodiesAreNeverBufferedAndTheProbeStillAnswers) {
  // In the server's own run of this program: serve until killed.
  if (const char* fd = std::getenv(kServerPortFd)) serve_child(std::atoi(fd));
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = spawn_server(fds[1], fds[0]);
  close(fds[1]);
  if (child < 0) close(fds[0]);
  ASSERT_GE(child, 0) << "the server's process did not start";
  std::uint16_t port = 0;
  ASSERT_EQ(read(fds[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  close(fds[0]);
  const long before_kb = status_kb(child, "VmRSS");

  std::string bytes = "POST /v1/tasks/start HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.example\r\n"
                      "Content-Type: application/json\r\nContent-Length: " +
                      std::to_string(kBody) + "\r\n\r\n";
  bytes.append(kBody - 1, ' ');
  Flood flood;
  for (int i = 0; i < kConnections; ++i) {
    flood.sockets.push_back(std::make_unique<tcp::socket>(flood.ioc));
    asio::co_spawn(flood.ioc, flood_one(flood, *flood.sockets.back(), port, bytes), asio::detached);
  }
  while (flood.finished < kConnections && flood.ioc.run_one() > 0) {
  }
  EXPECT_EQ(flood.finished, kConnections);

  // The flood's sockets are still open; the probe is answered all the same.
  test::HttpClient probe(port);
  auto reply = probe.request("GET", "/api/health-probe");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, R"({"ok":true})");
  // And a refused request with a body is answered with the guard's 403.
  test::HttpClient refused(port);
  EXPECT_EQ(refused.request("POST", "/v1/tasks/start", {{"origin", "null"}, {"content-type", "application/json"}},
                            std::string(100'000, ' '))
                .status,
            403u);

  const long peak_kb = status_kb(child, "VmHWM");
  flood.sockets.clear();
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);

  std::printf("child resident: %ld kB before the flood, peak %ld kB\n", before_kb, peak_kb);
  ASSERT_GT(before_kb, 0);
  // 600 buffered bodies would be 1.2 GB; what the flood may cost is its
  // connections' heads and bookkeeping.
#if defined(__SANITIZE_ADDRESS__)
  // The address sanitizer pads every allocation and keeps freed memory in
  // quarantine (up to 256 MB): the flood costs about 55 MB here, buffered bodies well
  // over 100 MB.
  EXPECT_LT(peak_kb - before_kb, 100 * 1024) << "peak " << peak_kb << " kB, before " << before_kb << " kB";
#else
  // The whole process stays under 64 MB.
  EXPECT_LT(peak_kb, 64 * 1024) << "peak " << peak_kb << " kB, before " << before_kb << " kB";
#endif
}

}  // namespace
}  // namespace dz::api
