/*
 * Checks the UUID text helpers and the random byte source. Generated UUIDs are tested for shape
 * and for not repeating, while format_uuid_v4 is given fixed bytes so its exact output can be
 * compared.
 */
#include "platform/random.h"

#include <gtest/gtest.h>

#include <set>

namespace dz {
namespace {

bool lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

TEST(RandomTest, UuidV4Format) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string u = new_uuid_v4_string();
    // Fatal on a wrong length, because the fixed positions 14 and 19 are indexed below.
    ASSERT_EQ(u.size(), 36u) << u;
    for (std::size_t k = 0; k < u.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(u[k], '-') << u;
      } else {
        EXPECT_TRUE(lower_hex(u[k])) << u;
      }
    }
    EXPECT_EQ(u[14], '4') << u;                                       // version
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;  // RFC 4122 variant
    EXPECT_TRUE(is_uuid_text(u));
    seen.insert(u);
  }
  // The set drops duplicates, so a single repeat would leave fewer than 64.
  EXPECT_EQ(seen.size(), 64u);
}

// All ones and all zeros show which bits are forced: byte 6 turns from ff to 4f and from 00 to 40,
// byte 8 from ff to bf and from 00 to 80.
TEST(RandomTest, FormatSetsVersionAndVariantBits) {
  std::uint8_t ones[16], zeros[16] = {};
  std::fill(std::begin(ones), std::end(ones), 0xFF);
  EXPECT_EQ(format_uuid_v4(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(format_uuid_v4(zeros), "00000000-0000-4000-8000-000000000000");
}

TEST(RandomTest, UuidTextRecognition) {
  const std::pair<const char*, bool> cases[] = {
      {"123e4567-e89b-12d3-a456-426614174000", true},   // any version
      {"123E4567-E89B-12D3-A456-426614174000", true},   // upper case
      {"123e4567e89b12d3a456426614174000", false},      // no dashes
      {"123e4567-e89b-12d3-a456-42661417400", false},   // one short
      {"123e4567-e89b-12d3-a456-4266141740000", false}, // one long
      {"123e4567-e89b-12d3-a456_426614174000", false},  // wrong separator
      {"g23e4567-e89b-12d3-a456-426614174000", false},  // not hex
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(is_uuid_text(text), ok) << text;
}

TEST(RandomTest, FillRandomFillsLongBuffers) {
  std::vector<std::uint8_t> a(4096), b(4096);
  fill_random(a);
  fill_random(b);
  // Both buffers start as zeros, so a fill that wrote nothing would leave them equal.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace dz
