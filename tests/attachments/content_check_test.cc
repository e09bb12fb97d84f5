#include "attachments/content_check.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace dz::attachments {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Feeds `content` cut at the given offsets (ascending, within the content).
bool matches_in_pieces(const AttachmentTypeInfo& type, std::string_view content, std::vector<std::size_t> cuts) {
  ContentCheck check(type);
  std::size_t at = 0;
  cuts.push_back(content.size());
  for (std::size_t cut : cuts) {
    const std::vector<std::uint8_t> piece = bytes(content.substr(at, cut - at));
    check.update(piece);
    at = cut;
  }
  return check.matches();
}

// The smallest content that passes for each kind, and the nearest that fails.
TEST(AttachmentContent, SmallestPassingAndFailingPerKind) {
  const std::string png_sig = "\x89PNG\r\n\x1A\n";
  const std::string office_head = "PK[Content_Types].xml";
  struct Row {
    std::string_view name;
    std::string content;
    bool ok;
    std::string_view why;
  } rows[] = {
      {"a.png", png_sig + std::string(16, '\0'), true, "signature and 24 bytes"},
      {"a.png", png_sig + std::string(15, '\0'), false, "23 bytes"},
      {"a.png", "GIF89a" + std::string(30, '\0'), false, "a GIF"},
      {"a.jpg", "\xFF\xD8\xFF\xE0", true, "4 bytes"},
      {"a.jpg", "\xFF\xD8\xFF", false, "3 bytes"},
      {"a.jpg", "\xFF\xD8\x00\xE0", false, "wrong signature"},
      {"a.pdf", "%PDF-1.7", true, "exactly 8 bytes"},
      {"a.pdf", "%PDF-1.", false, "7 bytes"},
      {"a.pdf", "%PDX-1.7", false, "wrong signature"},
      {"a.txt", "a", true, "one ASCII byte"},
      {"a.md", "标题\n", true, "UTF-8"},
      {"a.txt", std::string("a\0", 2), false, "a NUL"},
      {"a.txt", "\xC3", false, "cut sequence"},
      {"a.txt", "\xC0\xAF", false, "overlong"},
      {"a.txt", "\xED\xA0\x80", false, "surrogate"},
      {"a.txt", "\xF4\x90\x80\x80", false, "above U+10FFFF"},
      {"a.csv", std::string(20, 'a') + "\xFF", false, "bad byte after the ASCII fast path"},
      {"a.docx", office_head + "word/", true, "Word part"},
      {"a.docx", office_head + "xl/", false, "a workbook renamed"},
      {"a.xlsx", office_head + "xl/", true, "Excel part"},
      {"a.pptx", office_head + "ppt/", true, "PowerPoint part"},
      {"a.docx", "ZK[Content_Types].xmlword/", false, "no PK"},
      {"a.docx", "PK[Content_Types].xm word/", false, "no content types"},
  };
  for (const Row& r : rows) {
    auto t = attachment_kind_for_name(r.name);
    ASSERT_TRUE(t);
    EXPECT_EQ(attachment_content_matches(*t, bytes(r.content)), r.ok) << r.name << ": " << r.why;
  }
}

// Uploads arrive in chunks of any size: a signature, a UTF-8 sequence or an
// Office part name cut anywhere between two chunks decides as the whole
// file would. Every single cut and every pair of cuts, and byte by byte.
TEST(AttachmentContent, PiecesDecideAsTheWholeFile) {
  const std::string office_head = "PK[Content_Types].xml";
  struct Row {
    std::string_view name;
    std::string content;
  } rows[] = {
      {"a.png", "\x89PNG\r\n\x1A\n" + std::string(16, '\0')},
      {"a.png", "\x89PNG\r\n\x1A\n" + std::string(15, '\0')},
      {"a.jpg", "\xFF\xD8\xFF\xE0"},
      {"a.pdf", "%PDF-1.7"},
      {"a.pdf", "%PDX-1.7 and more"},
      {"a.md", "ab标题\n\xF0\x9F\x98\x80z\xC3\xA9"},  // 2-, 3- and 4-byte sequences
      {"a.md", "ab标题\n\xF0\x9F\x98"},                // ends inside a sequence
      {"a.md", std::string("a\xE6\0\x87", 4)},            // a NUL inside a sequence
      {"a.md", "a\xC0\xAF"},                             // overlong
      {"a.md", "a\xED\xA0\x80" "b"},                   // surrogate
      {"a.md", "a\x80\x80\x80"},                        // stray continuations
      {"a.md", "\xF0\x90\x80\x80\x80"},               // one continuation too many
      {"a.md", "\xF5\x80\x80\x80"},                    // no such lead byte
      // Pieces long enough for the check's 32-byte steps on either side.
      {"a.md", std::string(40, 'x') + "任务已启动\xF0\x9F\x98\x80" + std::string(30, 'y') + "\xC3\xA9"},
      {"a.md", std::string(60, 'x') + "\xE4\xBB" + std::string(30, 'y')},  // a cut-off sequence inside
      {"a.docx", "PKxx[Content_Types].xmlyyword/zz"},
      {"a.docx", "PKword/x[Content_Types].xml"},
      {"a.docx", "PK[Content_Types].xm" + std::string(40, 'l') + "word/"},
      {"a.docx", "PK" + std::string(40, 'x') + "[Content_Types].x" + std::string(3, 'y') + "ml word/"},
      {"a.xlsx", office_head + std::string(30, 'z') + "xl"},
  };
  for (const Row& r : rows) {
    auto t = attachment_kind_for_name(r.name);
    ASSERT_TRUE(t);
    const bool whole = attachment_content_matches(*t, bytes(r.content));
    const std::size_t n = r.content.size();
    for (std::size_t a = 0; a <= n; ++a) {
      EXPECT_EQ(matches_in_pieces(*t, r.content, {a}), whole) << r.name << " cut at " << a;
      for (std::size_t b = a; b <= n; ++b) {
        EXPECT_EQ(matches_in_pieces(*t, r.content, {a, b}), whole) << r.name << " cut at " << a << ", " << b;
      }
    }
    std::vector<std::size_t> every(n);
    for (std::size_t i = 0; i < n; ++i) every[i] = i;
    EXPECT_EQ(matches_in_pieces(*t, r.content, every), whole) << r.name << " byte by byte";
  }
}

// Larger files in random pieces, as a phone's chunks and the bridge's
// retries may cut them: mixed scripts, and an Office name placed anywhere.
TEST(AttachmentContent, RandomPiecesOfLargerFiles) {
  std::mt19937 rng(7);
  std::string text;
  const std::string_view words[] = {"log line ", "任务已启动 ", "\xF0\x9F\x98\x80 ", "café ", "\n"};
  while (text.size() < 200'000) text += words[rng() % std::size(words)];
  std::string office = "PK";
  for (int i = 0; i < 200'000; ++i) office.push_back(static_cast<char>(rng() % 256));
  office.insert(150'001, "[Content_Types].xml");
  office.insert(70'003, "ppt/");
  const auto text_type = *attachment_kind_for_name("a.txt");
  const auto office_type = *attachment_kind_for_name("a.pptx");
  std::string bad_text = text;
  bad_text.insert(123'457, "\xE4\xBB");  // a cut-off sequence in the middle
  for (int round = 0; round < 20; ++round) {
    std::vector<std::size_t> cuts;
    for (std::size_t at = rng() % 40; at < 200'000; at += 1 + rng() % 40'000) cuts.push_back(at);
    EXPECT_TRUE(matches_in_pieces(text_type, text, cuts));
    EXPECT_FALSE(matches_in_pieces(text_type, bad_text, cuts));
    EXPECT_TRUE(matches_in_pieces(office_type, office, cuts));
    EXPECT_FALSE(matches_in_pieces(*attachment_kind_for_name("a.docx"), office, cuts));
  }
}

}  // namespace
}  // namespace dz::attachments
