#include "daemon/wsl_bridge_self_test.h"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <regex>
#include <string>

#include "platform/runtime.h"
#include "test_support/subprocess.h"
#include "test_support/test_support.h"

namespace dz {
namespace {

using namespace std::chrono_literals;

// The fake bridge, the real bridge and diverez are built next to this binary.
std::filesystem::path sibling(const char* name) {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / name;
}

// Runs the self-test with the fake bridge in `mode` (the fake reads it from
// the environment it inherits); the report line or the error's debug form.
std::string self_test(const std::filesystem::path& bridge, const char* mode = "") {
  ::setenv("FAKE_BRIDGE_MODE", mode, 1);
  // One worker: the bridge client races each request against its time-out,
  // which is only safe on a serial executor (see platform/runtime.h).
  Runtime rt(1);
  std::string out;
  rt.block_on([&]() -> Task<void> {
    auto report = co_await wsl_bridge_self_test_report(bridge);
    out = report ? *report : report.error().debug();
  }());
  ::unsetenv("FAKE_BRIDGE_MODE");
  return out;
}

TEST(WslBridgeSelfTest, ReportLine) {
  EXPECT_EQ(format_wsl_bridge_self_test_line("tmux 3.3a", std::chrono::nanoseconds(123'456'700)),
            "Tavrin persistent task bridge self-test passed: tmux 3.3a; 50 requests in 123 ms (2.469 ms/request).");
  EXPECT_EQ(format_wsl_bridge_self_test_line("tmux 3.4", 999us),
            "Tavrin persistent task bridge self-test passed: tmux 3.4; 50 requests in 0 ms (0.020 ms/request).");
}

TEST(WslBridgeSelfTest, ChecksCapabilitiesAndEveryPing) {
  const std::filesystem::path fake = sibling("fake_bridge");
  const std::regex passed(
      R"(Tavrin persistent task bridge self-test passed: tmux 3\.3a; 50 requests in [0-9]+ ms \([0-9]+\.[0-9]{3} ms/request\)\.)");
  std::string good = self_test(fake);
  EXPECT_TRUE(std::regex_match(good, passed)) << good;

  struct Case {
    const char* mode;
    const char* error;
  };
  const Case cases[] = {
      {"providers:qwen,kimi,claude,codex", R"("task bridge returned unexpected capabilities")"},
      {"providers:codex,claude,kimi,qwen,codex", R"("task bridge returned unexpected capabilities")"},
      {"providers:codex,claude,kimi", R"("task bridge returned unexpected capabilities")"},
      // the connection check sends ping 1, so the test's 50th ping is the 51st
      {"bad-ping:51", R"("task bridge ping returned the wrong payload")"},
      // the connection check's failures come through unchanged
      {"ping-answers-capabilities", "InvalidResponse"},
  };
  for (const Case& c : cases) EXPECT_EQ(self_test(fake, c.mode), c.error) << c.mode;
  EXPECT_EQ(self_test("/nonexistent/tavrin-wsl-bridge"), "Spawn");
}

TEST(WslBridgeSelfTest, DiverezPrintsTheLineOrTheError) {
  const std::filesystem::path diverez = sibling("diverez");
  if (!std::filesystem::exists(diverez)) GTEST_SKIP() << "diverez is not built in " << diverez.parent_path();
  test::RunResult ok = test::run_process(
      diverez, {"wsl-bridge-self-test", "--bridge", sibling("fake_bridge").string()}, {.timeout = 60s});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out.rfind("Tavrin persistent task bridge self-test passed: tmux 3.3a; 50 requests in ", 0), 0u)
      << ok.out;
  test::RunResult missing =
      test::run_process(diverez, {"wsl-bridge-self-test", "--bridge", "/nonexistent/bridge"}, {.timeout = 60s});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "Error: Spawn\n");
  EXPECT_EQ(missing.out, "");
}

TEST(WslBridgeSelfTest, PassesAgainstTheRealBridge) {
  const std::filesystem::path bridge = sibling("tavrin-wsl-bridge");
  if (!std::filesystem::exists(bridge)) {
    GTEST_SKIP() << "tavrin-wsl-bridge is not built in " << bridge.parent_path();
  }
  // The bridge's tmux use stays on a server of its own.
  test::ScopedTempDir tmux_dir;
  ::setenv("TMUX_TMPDIR", tmux_dir.path().c_str(), 1);
  std::string report = self_test(bridge);
  ::unsetenv("TMUX_TMPDIR");
  const std::regex passed(
      R"(Tavrin persistent task bridge self-test passed: .+; 50 requests in [0-9]+ ms \([0-9]+\.[0-9]{3} ms/request\)\.)");
  EXPECT_TRUE(std::regex_match(report, passed)) << report;
}

}  // namespace
}  // namespace dz
