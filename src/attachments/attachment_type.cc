/*
 * Decides from text alone whether an announced name, digest and extension are acceptable; no file
 * content is read here. Each function returns the accepted value or a single AttachmentErrc. The
 * type lookup neither trims nor validates its argument: "a.png " has the extension "png " and
 * finds no type until validate_attachment_name has removed the space.
 */
#include "attachments/attachment_type.h"

#include <algorithm>
#include <array>

#include "control/unicode_text.h"

namespace dz::attachments {
namespace {

// Both limits matter: 181 ASCII letters pass the byte limit but fail the character limit, while 81
// three-byte characters (243 bytes) fail the byte limit alone.
constexpr std::size_t kMaxNameBytes = 240;
constexpr std::size_t kMaxNameChars = 180;

struct TypeRow {
  std::string_view extension;
  AttachmentTypeInfo info;
};

// The length must equal the number of rows. A spare row would have an empty extension, which a
// name ending in a dot would match.
constexpr std::array<TypeRow, 12> kTypes{{
    {"png", {AttachmentKind::Png, ".png", "image/png", ""}},
    {"jpg", {AttachmentKind::Jpeg, ".jpg", "image/jpeg", ""}},
    {"jpeg", {AttachmentKind::Jpeg, ".jpg", "image/jpeg", ""}},
    {"pdf", {AttachmentKind::Pdf, ".pdf", "application/pdf", ""}},
    {"txt", {AttachmentKind::Text, ".txt", "text/plain", ""}},
    {"log", {AttachmentKind::Text, ".log", "text/plain", ""}},
    {"md", {AttachmentKind::Text, ".md", "text/markdown", ""}},
    {"csv", {AttachmentKind::Text, ".csv", "text/csv", ""}},
    {"json", {AttachmentKind::Text, ".json", "application/json", ""}},
    {"docx",
     {AttachmentKind::Office, ".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
      "word/"}},
    {"xlsx",
     {AttachmentKind::Office, ".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "xl/"}},
    {"pptx",
     {AttachmentKind::Office, ".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation",
      "ppt/"}},
}};

}  // namespace

Result<std::string, AttachmentError> validate_attachment_name(std::string_view name) {
  std::string_view trimmed = trim_unicode_white_space(name);
  if (trimmed.empty() || trimmed == "." || trimmed == ".." || trimmed.size() > kMaxNameBytes) {
    return fail(AttachmentErrc::InvalidName);
  }
  std::size_t chars = 0;
  std::size_t i = 0;
  while (i < trimmed.size()) {
    const Utf8Step step = next_utf8(trimmed, i);
    const std::int32_t cp = step.cp;
    i += step.len;
    // A negative code point marks malformed UTF-8. Both slashes are refused, so an accepted name
    // is a single path component on Linux and on Windows.
    if (cp < 0 || is_forbidden_in_shown_name(cp) || cp == '/' || cp == '\\') {
      return fail(AttachmentErrc::InvalidName);
    }
    ++chars;
  }
  if (chars > kMaxNameChars) return fail(AttachmentErrc::InvalidName);
  return std::string(trimmed);
}

Result<std::string, AttachmentError> validate_sha256_hex(std::string_view text) {
  // Lower case only, the form Sha256::finish_hex produces, so digests can be compared as plain
  // text.
  const bool ok = text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
                    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                  });
  if (!ok) return fail(AttachmentErrc::InvalidDigest);
  return std::string(text);
}

Result<AttachmentTypeInfo, AttachmentError> attachment_kind_for_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return fail(AttachmentErrc::UnsupportedType);
  // For "a.tar.PDF" this is "PDF", then "pdf" after the loop. A name ending in a dot gives an
  // empty text, which no row matches.
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const TypeRow& row : kTypes) {
    if (row.extension == ext) return row.info;
  }
  return fail(AttachmentErrc::UnsupportedType);
}

}  // namespace dz::attachments
