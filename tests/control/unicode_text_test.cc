#include "control/unicode_text.h"

#include <gtest/gtest.h>

namespace dz {
namespace {

TEST(NextUtf8, StepsOverWellFormedSequencesAndMaximalIllFormedSubparts) {
  struct Row {
    std::string_view text;
    std::int32_t cp;
    std::size_t len;
  };
  const Row rows[] = {
      {"a", 'a', 1},
      {"\xC3\xA9", 0xE9, 2},
      {"\xE4\xB8\xAD", 0x4E2D, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xC0\x80", -1, 1},          // overlong lead byte
      {"\xE0\x80\x80", -1, 1},      // overlong three-byte form: E0 needs A0..BF
      {"\xED\xA0\x80", -1, 1},      // UTF-16 surrogate
      {"\xF4\x90\x80\x80", -1, 1},  // above U+10FFFF
      {"\xE2\x82", -1, 2},          // cut short after a valid start
      {"\xF0\x9F\x98x", -1, 3},     // three valid bytes, then ASCII
      {"\x80", -1, 1},              // stray continuation byte
      {"\xFF", -1, 1},
  };
  for (const Row& r : rows) {
    Utf8Step s = next_utf8(r.text, 0);
    EXPECT_EQ(s.cp, r.cp) << testing::PrintToString(r.text);
    EXPECT_EQ(s.len, r.len) << testing::PrintToString(r.text);
  }
  // The walk starts where it is told.
  EXPECT_EQ(next_utf8("a\xC3\xA9", 1).cp, 0xE9);
}

}  // namespace
}  // namespace dz
