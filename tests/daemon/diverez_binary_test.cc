// Runs the built `diverez` executable: what a user sees on its streams and
// in its exit status.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace dz
