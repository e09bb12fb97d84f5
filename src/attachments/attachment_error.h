// AttachmentError: every refusal of the attachment store, its verification
// and its commit, with the snake_case code and the Chinese message that the
// phone channel reports. Several errors share one code; errors sharing a code
// also share its message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error_category.h"

namespace dz::attachments {

enum class AttachmentErrc : std::uint8_t {
  /// A file-system failure (details are not kept).
  StorageUnavailable,
  /// The peer scope or the task id is empty, too long or holds a line break.
  InvalidScope,
  InvalidName,
  Empty,
  /// Declared size above 12 MiB, or a chunk that would pass the declared size.
  TooLarge,
  /// Too many uploads and attachments for one peer scope, or for one prompt.
  TooMany,
  /// The store-wide pending-upload count or byte budget is used up.
  Busy,
  UnsupportedType,
  /// The declared SHA-256 is not 64 lower-case hexadecimal digits.
  InvalidDigest,
  /// A chunk of 0 or more than 32,768 bytes.
  InvalidChunk,
  ChunkOutOfOrder,
  TooManyChunks,
  UploadNotFound,
  Incomplete,
  /// The received bytes do not have the declared digest (or size).
  DigestMismatch,
  InvalidContent,
  InvalidStagedPath,
  AttachmentNotFound,
  /// The same attachment id named twice in one prompt.
  InvalidAttachmentId,
};

inline constexpr std::size_t kAttachmentErrcCount = 19;

struct AttachmentError {
  AttachmentErrc errc;

  AttachmentError(AttachmentErrc e) : errc(e) {}  // NOLINT: implicit by design

  /// The internal English text, e.g. "attachment is empty".
  std::string display() const;
  /// The variant's name, e.g. "Empty".
  std::string debug() const;
  ErrorCategory category() const;

  friend bool operator==(const AttachmentError&, const AttachmentError&) = default;
};

/// The code reported to a phone, e.g. "empty_attachment".
std::string_view attachment_error_code(AttachmentError error);
/// The Chinese message reported to a phone with that code.
std::string_view attachment_error_message(AttachmentError error);

}  // namespace dz::attachments
