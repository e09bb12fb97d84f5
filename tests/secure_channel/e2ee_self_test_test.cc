/*
 * Runs the whole self-test as a caller would and pins its exact report line, then checks the byte
 * search contains_bytes with needles at both ends, in the middle and absent.
 */
#include "secure_channel/e2ee_self_test.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dz {
namespace {

TEST(E2eeSelfTest, PassesWithTheFixedLine) {
  // Two runs: fresh keys each time, the same line.
  for (int i = 0; i < 2; ++i) {
    auto line = run_e2ee_self_test("1.0.52");
    ASSERT_TRUE(line.ok()) << line.error().debug();
    EXPECT_EQ(*line,
              "Tavrin 1.0.52 E2EE session self-test passed: Noise XX identity pinning, encrypted client "
              "hello, matching authentication code, encrypted control envelope, and transport counters are "
              "active.");
  }
}

TEST(E2eeSelfTest, ContainsBytes) {
  std::vector<std::uint8_t> hay = {1, 2, 3, 4, 5};
  // {2, 4} has both bytes in the haystack but not side by side, and the six-byte needle is longer
  // than the haystack.
  struct Case {
    std::vector<std::uint8_t> needle;
    bool found;
  } cases[] = {
      {{1}, true}, {{3, 4}, true}, {{4, 5}, true}, {{1, 2, 3, 4, 5}, true},
      {{5, 6}, false}, {{2, 4}, false}, {{1, 2, 3, 4, 5, 6}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(contains_bytes(hay, c.needle), c.found);
}

}  // namespace
}  // namespace dz
