// Runs the built `diverez` executable: what a user sees on its streams and
// in its exit status.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <regex>
#include <thread>

#include "test_support/free_port.h"
#include "test_support/subprocess.h"
#include "test_support/test_support.h"

namespace dz {
namespace {

test::RunResult diverez(std::vector<std::string> args, test::RunOptions options = {}) {
  return test::run_process(test::bin_dir() / "diverez", args, options);
}

TEST(DiverezBinaryTest, VersionAndHelp) {
  auto v = diverez({"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "1.0.52\n");

  auto h = diverez({"serve", "--help"});
  EXPECT_EQ(h.status, 0);
  EXPECT_NE(h.out.find("--relay-secret-store-file PATH"), std::string::npos) << h.out;
  EXPECT_EQ(h.out.find("--relay-secret-dpapi-file"), std::string::npos) << h.out;
  EXPECT_NE(h.out.find("BIND=127.0.0.1:8790"), std::string::npos) << h.out;
  EXPECT_NE(h.out.find("STATE_DIR=.tavrin"), std::string::npos) << h.out;
  EXPECT_EQ(h.err, "");

  auto b = diverez({"wsl-bridge-self-test", "--help"});
  EXPECT_NE(b.out.find("BRIDGE=target/debug/tavrin-wsl-bridge"), std::string::npos) << b.out;
}

TEST(DiverezBinaryTest, UsageErrorsRunNothing) {
  const std::vector<std::vector<std::string>> cases = {
      {"serve", "--bind", "localhost:8790"},
      {"serve", "--codex-permission-mode", "Inherit"},
      {"serve", "--relay-secret-store-file", "a", "--relay-secret-dpapi-file", "a"},
      {"serve", "--state-dir", "a", "--state-dir", "b"},
      {"e2ee-api-self-test", "--history-liveness-probe=true"},
  };
  for (const auto& args : cases) {
    auto r = diverez(args);
    EXPECT_EQ(r.status, 2) << args[1];
    EXPECT_EQ(r.out, "") << args[1];
    // The parser's report, not the "Error: " line of a command that ran.
    EXPECT_NE(r.err, "") << args[1];
    EXPECT_EQ(r.err.find("Error: "), std::string::npos) << r.err;
  }
}

TEST(DiverezBinaryTest, PermissionModeRefusalNamesTheReason) {
  auto r = diverez({"serve", "--codex-permission-mode", "full_access"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("invalid Codex permission mode"), std::string::npos) << r.err;
}

TEST(DiverezBinaryTest, ACommandErrorEndsWithItsQuotedTextAndStatusOne) {
  // Unspecified addresses pass the parser; serve refuses them before it
  // touches the state directory.
  test::ScopedTempDir dir;
  for (const char* bind : {"0.0.0.0:8790", "[::]:8790"}) {
    auto r = diverez({"serve", "--bind", bind, "--state-dir", (dir.path() / "state").string()},
                     {.unset_env = {"TAVRIN_EXECUTABLE_LEASE"}});
    EXPECT_EQ(r.status, 1) << bind;
    EXPECT_EQ(r.err,
              "Error: \"Tavrin 1.0 foundation refuses a non-loopback bind until remote E2EE "
              "admission is attached\"\n")
        << bind;
    EXPECT_EQ(r.out, "") << bind;
  }
}

constexpr auto kStartup = std::chrono::seconds(60);

// True once the process has a handler for `signal` (its SigCgt mask in
// /proc), so that sending it tests the handler rather than the default
// action.
bool wait_until_caught(pid_t pid, int signal, std::chrono::seconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string path = "/proc/" + std::to_string(pid) + "/status";
  while (std::chrono::steady_clock::now() < deadline) {
    std::string status = test::read_file(path);
    std::size_t at = status.find("SigCgt:\t");
    if (at != std::string::npos) {
      unsigned long long mask = std::stoull(status.substr(at + 8, 16), nullptr, 16);
      if (mask & (1ULL << (signal - 1))) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// serve's INFO ready line under a given log filter variable, and the exit
// after Ctrl-C.
struct ServeRun {
  std::string out;
  std::string err;
  int status;
  bool ready_line;
};

ServeRun serve_until_ready(std::vector<std::string> filter_env, bool expect_ready_line) {
  test::ScopedTempDir dir;
  const int port = test::free_port();
  std::string address = "127.0.0.1:" + std::to_string(port);
  test::RunOptions options;
  options.unset_env = {"TAVRIN_EXECUTABLE_LEASE", "SPDLOG_LEVEL", "NO_COLOR"};
  options.set_env = std::move(filter_env);
  test::ChildProcess serve(test::bin_dir() / "diverez",
                           {"serve", "--bind", address, "--state-dir", (dir.path() / "state").string()},
                           options);
  ServeRun run{};
  if (expect_ready_line) {
    run.ready_line = serve.wait_for_output("diverez service ready address=" + address, kStartup);
    EXPECT_TRUE(run.ready_line) << serve.out() << serve.err();
  }
  // Sent only once serve handles it, so that the exit status is that of
  // the graceful shutdown. A graceful exit also means start-up went past the
  // ready line, so its absence below is the filter's doing.
  EXPECT_TRUE(wait_until_caught(serve.pid(), SIGINT, kStartup));
  serve.send_signal(SIGINT);
  test::RunResult r = serve.wait(std::chrono::seconds(30));
  run.out = r.out;
  run.err = r.err;
  run.status = r.status;
  run.ready_line = run.out.find("diverez service ready") != std::string::npos;
  return run;
}

TEST(DiverezBinaryTest, ServeLogsItsReadyLineAndEndsWithZeroAfterCtrlC) {
  // Unset, and set to a filter that does not parse: the same default.
  for (const auto& env : std::vector<std::vector<std::string>>{{}, {"SPDLOG_LEVEL=diverez"},
                                                               {"SPDLOG_LEVEL=diverez=loud"}}) {
    ServeRun run = serve_until_ready(env, true);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    std::regex line(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z  INFO diverez service ready address=127\.0\.0\.1:\d+ version=.*1\.0\.52.*)");
    std::string first = run.out.substr(0, run.out.find('\n'));
    EXPECT_TRUE(std::regex_match(first, line)) << run.out;
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
  }
}

TEST(DiverezBinaryTest, ServeWithAWarnFilterHidesTheReadyLine) {
  ServeRun run = serve_until_ready({"SPDLOG_LEVEL=diverez=warn"}, false);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_FALSE(run.ready_line) << run.out;
}

}  // namespace
}  // namespace dz
