/*
 * Checks the fixed answers of attachment intake: which names, digests and extensions are accepted,
 * what they are normalized to, and which code and texts belong to an error. The tests feed literal
 * inputs to free functions and share no state, so they can run in any order. Results are tested
 * for success before their value or error is read in the table loops, and failure messages name
 * the row or input at fault.
 */
#include "attachments/attachment_type.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "attachments/attachment_error.h"

namespace dz::attachments {
namespace {

// The table doubles as a check of the enum itself: a row's position must equal the numeric value
// of its error. Inserting or reordering an enumerator therefore means moving rows too. Different
// errors may share a code, as InvalidScope and InvalidAttachmentId do, while their debug names and
// display texts stay distinct.
TEST(AttachmentError, EveryErrorHasItsCodeMessageAndTexts) {
  using E = AttachmentErrc;
  // kRetry serves rows with four different codes, so the code cannot be told from that message.
  // The other three texts each go with a single code.
  constexpr std::string_view kRetry = "附件暂时无法处理，请稍后重试。";
  constexpr std::string_view kIntegrity = "附件完整性校验没有通过，请重新选择。";
  constexpr std::string_view kChunk = "附件分片顺序无效，请重新上传。";
  constexpr std::string_view kGone = "附件已经失效，请重新选择。";
  struct Row {
    E errc;
    std::string_view debug, display, code, message;
  } rows[] = {
      {E::StorageUnavailable, "StorageUnavailable", "attachment storage is unavailable",
       "attachment_storage_unavailable", kRetry},
      {E::InvalidScope, "InvalidScope", "attachment scope is invalid", "invalid_attachment", kRetry},
      {E::InvalidName, "InvalidName", "attachment name is invalid", "invalid_attachment_name",
       "附件名称无效，请重命名后再试。"},
      {E::Empty, "Empty", "attachment is empty", "empty_attachment", "这个附件是空文件。"},
      {E::TooLarge, "TooLarge", "attachment exceeds the size limit", "attachment_too_large",
       "每个附件不能超过 12 MB。"},
      {E::TooMany, "TooMany", "too many attachments are active", "too_many_attachments", "每条消息最多添加 4 个附件。"},
      {E::Busy, "Busy", "attachment service is busy", "attachment_service_busy", kRetry},
      {E::UnsupportedType, "UnsupportedType", "attachment type is not supported", "unsupported_attachment_type",
       "支持 PNG、JPG、PDF、TXT、Markdown、CSV、JSON、LOG、DOCX、XLSX 和 PPTX。"},
      {E::InvalidDigest, "InvalidDigest", "attachment digest is invalid", "attachment_integrity_failed", kIntegrity},
      {E::InvalidChunk, "InvalidChunk", "attachment chunk is invalid", "invalid_attachment_chunk", kChunk},
      {E::ChunkOutOfOrder, "ChunkOutOfOrder", "attachment chunks are out of order", "invalid_attachment_chunk", kChunk},
      {E::TooManyChunks, "TooManyChunks", "attachment has too many chunks", "invalid_attachment_chunk", kChunk},
      {E::UploadNotFound, "UploadNotFound", "attachment upload was not found", "attachment_not_found", kGone},
      {E::Incomplete, "Incomplete", "attachment upload is incomplete", "attachment_upload_incomplete",
       "附件还没有上传完成。"},
      {E::DigestMismatch, "DigestMismatch", "attachment digest did not match", "attachment_integrity_failed",
       kIntegrity},
      {E::InvalidContent, "InvalidContent", "attachment content does not match its file type",
       "invalid_attachment_content", "附件内容与扩展名不一致，已安全阻止。"},
      {E::InvalidStagedPath, "InvalidStagedPath", "staged attachment path is invalid", "attachment_staging_failed",
       kRetry},
      {E::AttachmentNotFound, "AttachmentNotFound", "attachment is no longer available", "attachment_not_found", kGone},
      {E::InvalidAttachmentId, "InvalidAttachmentId", "attachment id is invalid", "invalid_attachment", kRetry},
  };
  // Fatal, because a table of the wrong length makes the row-by-row comparison meaningless. The
  // rows run from value 0 to 18.
  ASSERT_EQ(std::size(rows), kAttachmentErrcCount);
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    EXPECT_EQ(static_cast<std::size_t>(r.errc), i) << r.debug;
    // Copy-initialization from the bare enumerator also proves that the conversion to
    // AttachmentError is implicit.
    AttachmentError e = r.errc;
    EXPECT_EQ(e.debug(), r.debug);
    EXPECT_EQ(e.display(), r.display) << r.debug;
    EXPECT_EQ(attachment_error_code(e), r.code) << r.debug;
    EXPECT_EQ(attachment_error_message(e), r.message) << r.debug;
  }
}

TEST(AttachmentName, TrimsAndRefuses) {
  EXPECT_EQ(*validate_attachment_name("  report.pdf \t"), "report.pdf");
  // Unicode blanks (ideographic space, no-break space) are trimmed too.
  EXPECT_EQ(*validate_attachment_name("\u3000报告.md\u00A0"), "报告.md");
  // The byte limit, probed below the character limit: 78 three-byte
  // characters and "ab.txt" are 240 bytes in 84 characters.
  std::string bytes_240;
  for (int i = 0; i < 78; ++i) bytes_240 += "报";
  bytes_240 += "ab.txt";
  EXPECT_EQ(*validate_attachment_name(bytes_240), bytes_240);
  // One more byte gives 241 bytes in only 85 characters, so the refusal can come from the byte
  // limit alone.
  EXPECT_FALSE(validate_attachment_name("a" + bytes_240));

  // Blank names are refused because trimming leaves nothing, and " .. " shows that the dot names
  // are compared after trimming. The NUL case passes its length of 7 explicitly: built from the
  // literal alone, the string would end at the NUL and test just "a".
  const std::string refused[] = {
      "",
      "   ",
      "\u3000",
      ".",
      "..",
      " .. ",
      "a/b.txt",
      "a\\b.txt",
      std::string("a\0b.txt", 7),
      "a\nb.txt",
      "a\x7f.txt",
      "a\u0085b.txt",  // NEL is a C1 control character (and not at an end)
      "bad\xff.txt",   // not UTF-8
      // Bidirectional overrides and isolates: this one shows as
      // "png.exe.txt".
      "\u202Etxt.exe.png",
      "a\u202Ab.txt",
      "a\u2066b.txt",
      "a\u2069b.txt",
  };
  for (const std::string& name : refused) {
    auto r = validate_attachment_name(name);
    EXPECT_FALSE(r) << name;
    // The expectation above does not stop the test, so an accepted name must skip the read of an
    // error it does not have.
    if (!r) {
      EXPECT_EQ(r.error(), AttachmentErrc::InvalidName) << name;
    }
  }
  // The character limit, probed within the byte limit: 59 two-byte
  // characters and 122 ASCII ones are 181 characters in 240 bytes.
  std::string chars_181;
  for (int i = 0; i < 59; ++i) chars_181 += "é";
  chars_181 += std::string(118, 'a') + ".txt";
  // Keeps the next refusal meaningful: beyond 240 bytes the name could fail for its size and hide
  // a broken character limit.
  ASSERT_LE(chars_181.size(), 240u);
  EXPECT_FALSE(validate_attachment_name(chars_181));
  // Erases both bytes of one "é". Removing a single byte would leave invalid UTF-8, which is
  // refused for another reason.
  chars_181.erase(0, 2);  // 180 characters
  EXPECT_TRUE(validate_attachment_name(chars_181));
}

TEST(AttachmentDigest, OnlyLowerCaseHex) {
  const std::string good(64, 'a');
  EXPECT_EQ(*validate_sha256_hex(good), good);
  EXPECT_TRUE(validate_sha256_hex("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
  // Each input breaks the 64-digit form in one way: a digit short, a digit long, an upper-case
  // digit, a letter past "f", and nothing at all.
  for (std::string bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "A",
                          std::string(63, 'a') + "g", std::string()}) {
    auto r = validate_sha256_hex(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), AttachmentErrc::InvalidDigest);
  }
}

// Matching ignores case and looks at the last dot only: "a.b.Pdf" is a PDF. The extension returned
// is the canonical one, so "a.JPEG" yields ".jpg".
TEST(AttachmentKind, ExtensionTable) {
  struct Row {
    std::string_view name;
    AttachmentKind kind;
    // The part is the folder prefix that tells the three Office formats apart, since they share
    // one kind. It must be empty for the other kinds.
    std::string_view ext, mime, part;
  } rows[] = {
      {"a.png", AttachmentKind::Png, ".png", "image/png", ""},
      {"a.JPEG", AttachmentKind::Jpeg, ".jpg", "image/jpeg", ""},
      {"a.jpg", AttachmentKind::Jpeg, ".jpg", "image/jpeg", ""},
      {"a.b.Pdf", AttachmentKind::Pdf, ".pdf", "application/pdf", ""},
      {"a.txt", AttachmentKind::Text, ".txt", "text/plain", ""},
      {"a.log", AttachmentKind::Text, ".log", "text/plain", ""},
      {"a.md", AttachmentKind::Text, ".md", "text/markdown", ""},
      {"a.csv", AttachmentKind::Text, ".csv", "text/csv", ""},
      {"a.json", AttachmentKind::Text, ".json", "application/json", ""},
      {"a.docx", AttachmentKind::Office, ".docx",
       "application/vnd.openxmlformats-officedocument.wordprocessingml.document", "word/"},
      {"a.xlsx", AttachmentKind::Office, ".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
       "xl/"},
      {"a.pptx", AttachmentKind::Office, ".pptx",
       "application/vnd.openxmlformats-officedocument.presentationml.presentation", "ppt/"},
  };
  for (const Row& r : rows) {
    auto t = attachment_kind_for_name(r.name);
    ASSERT_TRUE(t) << r.name;
    EXPECT_EQ(t->kind, r.kind) << r.name;
    EXPECT_EQ(t->canonical_extension, r.ext) << r.name;
    EXPECT_EQ(t->mime, r.mime) << r.name;
    EXPECT_EQ(t->office_part, r.part) << r.name;
    // Everything but the two image kinds counts as a document, text files included.
    EXPECT_EQ(t->document(), r.kind != AttachmentKind::Png && r.kind != AttachmentKind::Jpeg) << r.name;
  }
  // No dot, no stem before the dot, an unlisted extension, an empty one, a blank inside one, and
  // an accepted extension that is not the last.
  for (std::string_view bad : {"README", ".md", "a.zip", "a.", "a.tx t", "a.png.exe"}) {
    auto t = attachment_kind_for_name(bad);
    ASSERT_FALSE(t) << bad;
    EXPECT_EQ(t.error(), AttachmentErrc::UnsupportedType);
  }
}

}  // namespace
}  // namespace dz::attachments
