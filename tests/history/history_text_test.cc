#include "history/history_text.h"

#include <gtest/gtest.h>

namespace dz::history {
namespace {

TEST(SanitizeHistoryText, CollapsesThenDropsControlsThenCuts) {
  struct Row {
    std::string_view in;
    std::size_t limit;
    std::string_view out;
  } rows[] = {
      {"  a \t\n b  ", 10, "a b"},
      {"a \x01 b", 10, "a  b"},  // the control goes after the blanks were collapsed
      {"a\u3000\u00A0b\u2028c", 10, "a b c"},
      {"a\u0085b", 10, "a b"},  // NEL is white space first
      {"x\x7f\u009Fy", 10, "xy"},
      {"一二三四五", 3, "一二三"},  // characters, not bytes
      {"", 3, ""},
      {" \t ", 3, ""},
  };
  for (const Row& r : rows) EXPECT_EQ(sanitize_history_text(r.in, r.limit), r.out) << r.in;
}

TEST(LimitHistoryText, LineBreaksControlsAndByteCuts) {
  EXPECT_EQ(limit_history_text("a\r\nb\rc\n\r\nd", 100), "a\nb\nc\n\nd");
  EXPECT_EQ(limit_history_text("a\tb\x01\x1b[0m\u0085c", 100), "a\tb[0mc");
  EXPECT_EQ(limit_history_text("  kept  ", 100), "  kept  ");
  EXPECT_EQ(limit_history_text("ab一", 4), "ab");  // never splits a character
  EXPECT_EQ(limit_history_text("ab一", 5), "ab一");
  EXPECT_EQ(limit_history_text("a\r\nb", 2), "a\n");
  EXPECT_EQ(limit_history_text("bad\xff", 10), "bad\xEF\xBF\xBD");  // never malformed output
}

TEST(SingleLineHistoryText, LimitsBeforeCollapsing) {
  EXPECT_EQ(single_line_history_text("  in\r\nProgress  ", 40), "in Progress");
  EXPECT_EQ(single_line_history_text("a     b", 4), "a");  // "a   " survives the cut, then is trimmed
}

TEST(HistoryKeyText, TrimsLimitsAndDropsInnerWhiteSpace) {
  EXPECT_EQ(history_key_text("  turn 1\t2  "), "turn12");
  EXPECT_EQ(history_key_text(" \u3000 "), "");
  // The 160-byte cut counts the inner blanks.
  EXPECT_EQ(history_key_text(std::string(100, 'a') + std::string(100, ' ') + "b"), std::string(100, 'a'));
  EXPECT_EQ(history_key_text(std::string(200, 'k')), std::string(160, 'k'));
}

}  // namespace
}  // namespace dz::history
