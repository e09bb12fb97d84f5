#include "live/screen_patch.h"

#include <gtest/gtest.h>

#include <string>

namespace dz::live {
namespace {

std::u16string u16(std::string_view utf8) { return utf8_to_utf16(utf8); }

std::u16string apply_patch(std::u16string_view old_units, const ScreenPatch& p) {
  std::u16string out(old_units.substr(0, p.start));
  out += utf8_to_utf16(p.insert);
  out += old_units.substr(p.start + p.delete_count);
  return out;
}

TEST(ScreenPatch, KeepsCommonPrefixAndSuffix) {
  struct Case {
    const char* what;
    std::string old_screen, new_screen;
    std::size_t start, delete_count;
    std::string insert;
  } cases[] = {
      {"insertion in the middle", "abc", "abXc", 2, 0, "X"},
      // The suffix may not reach back into the prefix.
      {"shortened run of one letter", "aaa", "aa", 2, 1, ""},
      {"grown run of one letter", "aa", "aaa", 2, 0, "a"},
      {"identical", "same", "same", 4, 0, ""},
      {"everything replaced", "abc", "xyz", 0, 3, "xyz"},
      {"from empty", "", "hi", 0, 0, "hi"},
      {"to empty", "hi", "", 0, 2, ""},
      // CJK is one unit per character.
      {"CJK", "你好世界", "你们世界", 1, 1, "们"},
      // U+1F600 and U+1F601 share their high surrogate: the start must not
      // stop between the halves.
      {"emoji with the same high half", "a\U0001F600b", "a\U0001F601b", 1, 2, "\U0001F601"},
      {"emoji at the very start", "\U0001F600", "\U0001F601", 0, 2, "\U0001F601"},
      // U+1F600 and U+10600 share their low surrogate: the suffix must not
      // start between the halves.
      {"emoji with the same low half", "x\U0001F600", "x\U00010600", 1, 2, "\U00010600"},
      {"emoji inserted before an equal emoji", "\U0001F600", "\U0001F601\U0001F600", 0, 0, "\U0001F601"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::u16string o = u16(c.old_screen), n = u16(c.new_screen);
    ScreenPatch p = compute_screen_patch(o, n);
    EXPECT_EQ(p.start, c.start);
    EXPECT_EQ(p.delete_count, c.delete_count);
    EXPECT_EQ(p.insert, c.insert);
    EXPECT_EQ(p.screen_length, n.size());
    EXPECT_EQ(apply_patch(o, p), n);
  }
}

TEST(ScreenPatch, Utf8ConversionReplacesIllFormedInput) {
  struct Case {
    const char* what;
    std::string in;
    std::u16string out;
  } cases[] = {
      {"ascii and CJK", "a你", u"a你"},
      {"astral character", "\xF0\x9F\x98\x80", u"\U0001F600"},
      {"lone continuation byte", "a\x80z", u"a\uFFFDz"},
      {"truncated sequence, one replacement", "\xE4\xBD", u"\uFFFD"},
      {"overlong slash", "\xC0\xAF", u"\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(utf8_to_utf16(c.in), c.out);
  }
  // Lone surrogates going the other way.
  EXPECT_EQ(utf16_to_utf8(std::u16string(1, char16_t(0xD83D)) + u"a"), "\xEF\xBF\xBD" "a");
  EXPECT_EQ(utf16_to_utf8(u"\U0001F600"), "\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace dz::live
