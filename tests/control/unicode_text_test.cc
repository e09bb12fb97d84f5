#include "control/unicode_text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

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

// The reference: ICU's decoder, one step at a time.
bool valid_stepwise(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Step step = next_utf8(text, i);
    if (step.cp < 0) return false;
    i += step.len;
  }
  return true;
}

// Long texts are checked 32 bytes a step: every kind of well- and
// ill-formed sequence, at every place in and across those steps, at the
// very end and behind other sequences, decides as the reference does.
TEST(IsValidUtf8, AgreesWithTheDecoderWhereverASequenceFalls) {
  const std::string_view sequences[] = {
      "\xC3\xA9", "\xDF\xBF", "\xE4\xBB\xBB", "\xE0\xA0\x80", "\xED\x9F\xBF", "\xEE\x80\x80",
      "\xEF\xBF\xBF", "\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF", "\xF3\xBF\xBF\xBF",
      "\xC0\x80",           // overlong two-byte form
      "\xC1\xBF",           // overlong
      "\xE0\x9F\xBF",       // overlong three-byte form
      "\xF0\x8F\xBF\xBF",   // overlong four-byte form
      "\xED\xA0\x80",       // surrogate
      "\xED\xBF\xBF",       // surrogate
      "\xF4\x90\x80\x80",   // above U+10FFFF
      "\xF5\x80\x80\x80",   // no such lead byte
      "\xF8\x88\x80\x80\x80",
      "\xFF",
      "\x80",               // stray continuation
      "\xBF\xBF",
      "\xC3",               // cut short
      "\xE4\xBB",
      "\xF0\x9F\x98",
      "\xC3\xA9\xA9",       // one continuation too many
      "\xE4\xBB\xBB\x80",
      "\xC3\xC3\xA9",       // a lead where a continuation belongs
      "\xE4\x41\xBB",
  };
  const std::string_view contexts[] = {"", "\xE4\xBB\xBB", "\xF0\x9F\x98\x80"};
  for (std::string_view seq : sequences) {
    for (std::string_view before : contexts) {
      for (std::size_t at = 0; at <= 70; ++at) {
        for (std::size_t tail : {0, 1, 2, 3, 40}) {
          std::string text(at, 'a');
          text += before;
          text += seq;
          text.append(tail, 'z');
          if (text.size() < 64) text.insert(0, 64 - text.size() + (at % 3), 'p');
          ASSERT_EQ(is_valid_utf8(text), valid_stepwise(text))
              << testing::PrintToString(seq) << " after " << text.size() - seq.size() - tail << " bytes, " << tail
              << " after it";
        }
      }
    }
  }
}

// Every lead byte with continuation bytes of every class, in the middle of
// a 32-byte step, across two and at the end.
TEST(IsValidUtf8, AgreesWithTheDecoderOnEveryLeadAndContinuationClass) {
  // ASCII, the bounds of the second byte's ranges (E0, ED, F0, F4), a lead.
  const unsigned char classes[] = {0x41, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC2};
  for (int lead = 0x80; lead <= 0xFF; ++lead) {
    for (unsigned char b1 : classes) {
      for (unsigned char b2 : classes) {
        for (unsigned char b3 : classes) {
          const char seq[] = {static_cast<char>(lead), static_cast<char>(b1), static_cast<char>(b2),
                              static_cast<char>(b3)};
          for (std::size_t at : {40, 62, 64}) {
            std::string text(at, 'a');
            text.append(seq, 4);
            if (at == 40) text.append(30, 'z');
            ASSERT_EQ(is_valid_utf8(text), valid_stepwise(text)) << testing::PrintToString(text);
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace dz
