/*
 * Checks that append_rfc3339_micros adds a UTC stamp with six fraction digits after whatever the
 * string already holds, for microsecond counts on both sides of the 1970 epoch.
 */
#include "platform/rfc3339.h"

#include <gtest/gtest.h>

namespace dz {
namespace {

// format_rfc3339_utc's millisecond cases are in tests/api/router_test.cc.
TEST(Rfc3339, LogStampKeepsSixFractionDigits) {
  const std::pair<std::int64_t, const char*> rows[] = {
      {0, "1970-01-01T00:00:00.000000Z"},
      {1, "1970-01-01T00:00:00.000001Z"},
      {-1, "1969-12-31T23:59:59.999999Z"},
      {1'772'366'400'500'000, "2026-03-01T12:00:00.500000Z"},
  };
  for (const auto& [micros, text] : rows) {
    std::string out = "x";
    append_rfc3339_micros(out, micros);
    EXPECT_EQ(out, std::string("x") + text) << micros;
  }
}

}  // namespace
}  // namespace dz
