// `diverez serve` with the real bridge under a hard descriptor limit set
// for it alone (prlimit): it raises its soft limit to the hard one and
// sizes its connection caps from it, so that a flood of silent connections
// meets the door's cap, not the end of the descriptors; under a limit too
// small to run it stops before anything is opened, naming the limit.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <vector>

#include "e2e/serve_world.h"
#include "platform/open_file_limit.h"

namespace dz {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
namespace fs = std::filesystem;

// The daemon's arguments behind prlimit, which sets `soft`:`hard` open
// files for it and runs it in its own place (the same pid).
std::vector<std::string> under_limit(const std::string& soft_hard, const test::AgentWorld& world, std::uint16_t port) {
  return {"--nofile=" + soft_hard,
          "--",
          (test::bin_dir() / "diverez").string(),
          "serve",
          "--bind",
          "127.0.0.1:" + std::to_string(port),
          "--state-dir",
          (world.root() / "state").string(),
          "--bridge-program",
          (test::bin_dir() / "tavrin-wsl-bridge").string()};
}

// The "Max open files" line of /proc/<pid>/limits, its soft and hard
// columns; empty when unreadable.
std::string open_file_limits(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(limits, line)) {
    std::smatch m;
    if (std::regex_match(line, m, std::regex(R"(Max open files\s+(\d+)\s+(\d+)\s+files\s*)"))) {
      return m[1].str() + " " + m[2].str();
    }
  }
  return {};
}

std::size_t open_descriptors(pid_t pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
  return n;
}

// Whether a health probe on a new connection is answered within `limit`.
bool probe_answered_within(std::uint16_t port, std::chrono::milliseconds limit) {
  asio::io_context ioc;
  tcp::socket s(ioc);
  boost::system::error_code ec;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return false;
  asio::write(s, asio::buffer(std::string("GET /api/health-probe HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")), ec);
  if (ec) return false;
  std::string got;
  while (got.find("\r\n\r\n") == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{s.native_handle(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
    char buf[4096];
    const ssize_t n = ::read(s.native_handle(), buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got.rfind("HTTP/1.1 200", 0) == 0;
}

TEST(ServeDescriptorLimit, RaisesTheSoftLimitToTheHardOneAndSizesTheCapsFromIt) {
  struct Case {
    const char* limit;  // soft:hard for prlimit
    const char* raised;  // soft and hard in /proc/<pid>/limits once serving
    bool reduced;  // caps below the defaults, logged
  };
  const Case cases[] = {
      {"1024:4096", "4096 4096", true},    // the kernel's usual hard limit
      {"1024:16384", "16384 16384", false},  // more than the defaults need
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    test::AgentWorld world;
    test::ChildProcess daemon("/usr/bin/prlimit", under_limit(c.limit, world, test::free_port()),
                              test::serve_run_options(world));
    ASSERT_TRUE(daemon.wait_for_output("version=1.0.52", 30s)) << daemon.err();
    EXPECT_EQ(open_file_limits(daemon.pid()), c.raised);
    daemon.send_signal(SIGTERM);
    const test::RunResult end = daemon.wait(15s);
    EXPECT_EQ(end.status, 0) << end.err;
    const std::string& out = daemon.out();
    const std::size_t line = out.find("connection caps reduced to fit the open file limit open_file_limit=4096 "
                                      "local_connections=128 ");
    EXPECT_EQ(line != std::string::npos, c.reduced) << out;
    // After the ready line, which stays serve's first.
    if (c.reduced) {
      EXPECT_LT(out.find("diverez service ready"), line) << out;
    }
  }
}

// More silent connections than the limit: the door's cap of them is
// reached first and the oldest give way, so the daemon keeps descriptors
// for a newcomer and answers it.
TEST(ServeDescriptorLimit, SilentConnectionsPastTheLimitLeaveANewcomerAnswered) {
  test::AgentWorld world;
  const std::uint16_t port = test::free_port();
  test::ChildProcess daemon("/usr/bin/prlimit", under_limit("1024:4096", world, port), test::serve_run_options(world));
  ASSERT_TRUE(daemon.wait_for_output("version=1.0.52", 30s)) << daemon.err();
  auto own = raise_open_file_limit(8'192);  // the test itself holds every flood connection
  ASSERT_TRUE(own.ok());
  ASSERT_GE(own->soft, 8'192u);
  asio::io_context ioc;
  std::vector<tcp::socket> silent;
  silent.reserve(6'000);
  for (int i = 0; i < 6'000; ++i) {
    tcp::socket& s = silent.emplace_back(ioc);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    ASSERT_FALSE(ec) << i << ": " << ec.message();
  }
  EXPECT_TRUE(probe_answered_within(port, 1'000ms));
  EXPECT_LE(open_descriptors(daemon.pid()), 4'096u);
  silent.clear();
  daemon.send_signal(SIGTERM);
  const test::RunResult end = daemon.wait(15s);
  EXPECT_EQ(end.status, 0) << end.err;
}

TEST(ServeDescriptorLimit, ALimitTooSmallToRunStopsStartUpNamingIt) {
  test::AgentWorld world;
  test::RunOptions options = test::serve_run_options(world);
  options.timeout = 30s;
  const test::RunResult r = test::run_process("/usr/bin/prlimit", under_limit("256:256", world, test::free_port()), options);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(std::regex_match(r.err, std::regex("Error: \"the open file limit of 256 descriptors is too small: serve "
                                                 "needs at least \\d+ \\(its stores, task bridge and loops, and the "
                                                 "fewest connections the local API and the phones run with\\)\"\n")))
      << r.err;
  // Before the stores and the listener: nothing was made.
  EXPECT_FALSE(fs::exists(world.root() / "state"));
}

}  // namespace
}  // namespace dz
