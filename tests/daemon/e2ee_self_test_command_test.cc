// `diverez e2ee-self-test` run as a user runs it.
#include <gtest/gtest.h>

#include "test_support/subprocess.h"
#include "test_support/test_support.h"

namespace dz {
namespace {

TEST(E2eeSelfTestCommandTest, PrintsItsLineAndEndsWithZeroWithoutAnyState) {
  test::ScopedTempDir cwd;
  const std::string line =
      "Tavrin 1.0.52 E2EE session self-test passed: Noise XX identity pinning, encrypted client hello, matching "
      "authentication code, encrypted control envelope, and transport counters are active.\n";
  // Twice: the same line on every run.
  for (int run = 0; run < 2; ++run) {
    auto r = test::run_process("/bin/sh", {"-c", "cd \"$1\" && exec \"$0\" e2ee-self-test",
                                           (test::bin_dir() / "diverez").string(), cwd.path().string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, line);
    EXPECT_EQ(r.err, "");
  }
  // No state directory or any other file appears.
  EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
}

}  // namespace
}  // namespace dz
