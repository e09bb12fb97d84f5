#include "platform/open_file_limit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace dz {
namespace {

// Raised only as far as asked, capped by the hard limit, never lowered. The
// soft limit is put back at the end (a process may always move its soft
// limit within the hard one).
TEST(OpenFileLimit, RaisesTowardTheHardLimitAndNeverLowers) {
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  if (original.rlim_max < 512) GTEST_SKIP() << "hard limit " << original.rlim_max << " is too low to test";
  rlimit low{256, original.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  auto raised = raise_open_file_limit(512);
  ASSERT_TRUE(raised.ok()) << raised.error();
  EXPECT_EQ(raised->soft, 512u);
  EXPECT_EQ(raised->hard, original.rlim_max);

  auto kept = raise_open_file_limit(300);
  ASSERT_TRUE(kept.ok()) << kept.error();
  EXPECT_EQ(kept->soft, 512u);

  if (original.rlim_max != RLIM_INFINITY) {
    auto capped = raise_open_file_limit(static_cast<std::uint64_t>(original.rlim_max) + 1);
    ASSERT_TRUE(capped.ok()) << capped.error();
    EXPECT_EQ(capped->soft, original.rlim_max);
  }
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_GE(now.rlim_cur, 512u);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
}

}  // namespace
}  // namespace dz
