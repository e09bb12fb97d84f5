// The file types a phone may attach, and the checks on a file's name and
// declared digest (content: content_check.h). Pure functions, callable from
// any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "attachments/attachment_error.h"
#include "platform/result.h"

namespace dz::attachments {

enum class AttachmentKind : std::uint8_t { Png, Jpeg, Pdf, Text, Office };

/// What a file name's extension says about the file.
struct AttachmentTypeInfo {
  AttachmentKind kind = AttachmentKind::Text;
  /// With its dot, e.g. ".jpg" for both "jpg" and "jpeg".
  std::string_view canonical_extension;
  std::string_view mime;
  /// Office kinds only: the folder that must appear inside the container.
  std::string_view office_part;

  bool image() const { return kind == AttachmentKind::Png || kind == AttachmentKind::Jpeg; }
  bool document() const { return !image(); }

  friend bool operator==(const AttachmentTypeInfo&, const AttachmentTypeInfo&) = default;
};

/// The name without surrounding Unicode white space; InvalidName when that
/// is empty, "." or "..", over 240 bytes or 180 characters, not UTF-8, or
/// holds a control character, a bidirectional override or isolate, "/" or
/// "\".
Result<std::string, AttachmentError> validate_attachment_name(std::string_view name);

/// The text when it is exactly 64 characters of 0-9 and a-f, else
/// InvalidDigest (upper case is refused).
Result<std::string, AttachmentError> validate_sha256_hex(std::string_view text);

/// The type from the text after the name's last dot (ASCII case ignored);
/// UnsupportedType without such a dot, when the dot is the first character,
/// or for any extension outside the table.
Result<AttachmentTypeInfo, AttachmentError> attachment_kind_for_name(std::string_view name);

}  // namespace dz::attachments
