// The HTTP door under a flood of refused requests with large bodies: a
// server in a process of its own (so its resident memory is its own), 600
// loopback connections each sending a browser `Origin` header and all but
// the last byte of a 2 MiB body. The guards answer on the head, so the
// bodies are never buffered: the child's peak resident size stays small
// and the health probe is still answered while the flood's sockets are
// open.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/http_server.h"
#include "api/http_test_client.h"
#include "api/router.h"
#include "platform/runtime.h"
#include "platform/use_tuple.h"
#include "test_support/subprocess.h"

namespace dz::api {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr int kConnections = 600;
constexpr std::size_t kBody = 2'097'152;

// Set in the server's process.
constexpr const char* kServerRole = "DZ_DOOR_MEMORY_SERVER";
constexpr const char* kPortLine = "door server port ";
constexpr const char* kReadyLine = "door server ready\n";

// The server: the guarded router with a health probe and a body route, on
// its own runtime, until it is killed. Writes its port to its output.
[[noreturn]] void serve_child() {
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
  std::printf("%s%u\n%s", kPortLine, static_cast<unsigned>(server->local_port()), kReadyLine);
  std::fflush(stdout);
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
  auto [cec] = co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), use_tuple);
  if (!cec) co_await asio::async_write(socket, asio::buffer(bytes), use_tuple);
  ++flood.finished;
}

// The server runs in a fresh run of this program (this test alone, in
// its server's role), not in a fork of this process: a fork would do only
// while this process has no other thread and little memory. After other
// tests, one of their threads may hold a lock at the fork (the address
// sanitizer's allocator's among them) and the child hang in its first
// allocation, and the child would start with this process's resident
// pages as its own (some 260 MB after the suites before this one, in the
// sanitizer's build, against some 50 MB started afresh).
std::string this_test_only() {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
}

TEST(HttpDoorMemory, RefusedBodiesAreNeverBufferedAndTheProbeStillAnswers) {
  // In the server's own run of this program: serve until killed.
  if (std::getenv(kServerRole) != nullptr) serve_child();
  test::RunOptions role;
  role.set_env = {std::string(kServerRole) + "=1"};
  test::ChildProcess server(std::filesystem::read_symlink("/proc/self/exe"), {this_test_only()}, role);
  ASSERT_TRUE(server.wait_for_output(kReadyLine, std::chrono::seconds(30))) << server.err();
  const std::string& said = server.out();
  const std::size_t at = said.find(kPortLine);
  ASSERT_NE(at, std::string::npos) << said;
  const auto port = static_cast<std::uint16_t>(std::stoul(said.substr(at + std::string_view(kPortLine).size())));
  const pid_t child = server.pid();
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
  server.send_signal(SIGKILL);
  (void)server.wait(std::chrono::seconds(10));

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
