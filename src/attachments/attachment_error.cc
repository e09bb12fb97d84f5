/*
 * Turns an AttachmentErrc into what callers report: an English text, a variant name, a snake_case
 * code, a Chinese message and an ErrorCategory. One switch holds the first two and the code, and
 * the Chinese message is then looked up by that code rather than by the error, so errors with the
 * same code cannot drift apart. The category comes from a switch of its own, so a new error has to
 * be placed in both switches. There is no shared state and no required order of calls.
 */
#include "attachments/attachment_error.h"

namespace dz::attachments {
namespace {

// The members are views of string literals, which live as long as the program, so
// attachment_error_code can return one although its error argument is a temporary copy.
struct ErrcText {
  std::string_view name;
  std::string_view display;
  std::string_view code;
};

// No default: -Wswitch flags a value that lacks its texts.
ErrcText texts(AttachmentErrc e) {
  using E = AttachmentErrc;
  // The code column need not be unique: InvalidDigest and DigestMismatch both give
  // attachment_integrity_failed, and the three chunk errors give invalid_attachment_chunk. The
  // name is what still tells them apart in debug().
  switch (e) {
    case E::StorageUnavailable:
      return {"StorageUnavailable", "attachment storage is unavailable", "attachment_storage_unavailable"};
    case E::InvalidScope:
      return {"InvalidScope", "attachment scope is invalid", "invalid_attachment"};
    case E::InvalidName:
      return {"InvalidName", "attachment name is invalid", "invalid_attachment_name"};
    case E::Empty:
      return {"Empty", "attachment is empty", "empty_attachment"};
    case E::TooLarge:
      return {"TooLarge", "attachment exceeds the size limit", "attachment_too_large"};
    case E::TooMany:
      return {"TooMany", "too many attachments are active", "too_many_attachments"};
    case E::Busy:
      return {"Busy", "attachment service is busy", "attachment_service_busy"};
    case E::UnsupportedType:
      return {"UnsupportedType", "attachment type is not supported", "unsupported_attachment_type"};
    case E::InvalidDigest:
      return {"InvalidDigest", "attachment digest is invalid", "attachment_integrity_failed"};
    case E::InvalidChunk:
      return {"InvalidChunk", "attachment chunk is invalid", "invalid_attachment_chunk"};
    case E::ChunkOutOfOrder:
      return {"ChunkOutOfOrder", "attachment chunks are out of order", "invalid_attachment_chunk"};
    case E::TooManyChunks:
      return {"TooManyChunks", "attachment has too many chunks", "invalid_attachment_chunk"};
    case E::UploadNotFound:
      return {"UploadNotFound", "attachment upload was not found", "attachment_not_found"};
    case E::Incomplete:
      return {"Incomplete", "attachment upload is incomplete", "attachment_upload_incomplete"};
    case E::DigestMismatch:
      return {"DigestMismatch", "attachment digest did not match", "attachment_integrity_failed"};
    case E::InvalidContent:
      return {"InvalidContent", "attachment content does not match its file type", "invalid_attachment_content"};
    case E::InvalidStagedPath:
      return {"InvalidStagedPath", "staged attachment path is invalid", "attachment_staging_failed"};
    case E::AttachmentNotFound:
      return {"AttachmentNotFound", "attachment is no longer available", "attachment_not_found"};
    case E::InvalidAttachmentId:
      return {"InvalidAttachmentId", "attachment id is invalid", "invalid_attachment"};
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer. Its code
  // has no message of its own, so it gets the retry-later text.
  return {"Unknown", "attachment error", "attachment_storage_unavailable"};
}

// Messages are chosen per code, so every error sharing a code says the same.
std::string_view message_for_code(std::string_view code) {
  // The answer for a code that matches no comparison below. The compiler cannot check these
  // strings, so a new or misspelled code lands here without a warning.
  constexpr std::string_view kRetryLater = "附件暂时无法处理，请稍后重试。";
  if (code == "invalid_attachment_name") return "附件名称无效，请重命名后再试。";
  if (code == "empty_attachment") return "这个附件是空文件。";
  // The limit is written into the text, so a change of kMaxAttachmentBytes has to be repeated here
  // by hand.
  if (code == "attachment_too_large") return "每个附件不能超过 12 MB。";
  if (code == "too_many_attachments") return "每条消息最多添加 4 个附件。";
  if (code == "unsupported_attachment_type") {
    return "支持 PNG、JPG、PDF、TXT、Markdown、CSV、JSON、LOG、DOCX、XLSX 和 PPTX。";
  }
  if (code == "attachment_integrity_failed") return "附件完整性校验没有通过，请重新选择。";
  if (code == "invalid_attachment_chunk") return "附件分片顺序无效，请重新上传。";
  if (code == "attachment_not_found") return "附件已经失效，请重新选择。";
  if (code == "attachment_upload_incomplete") return "附件还没有上传完成。";
  if (code == "invalid_attachment_content") return "附件内容与扩展名不一致，已安全阻止。";
  // attachment_storage_unavailable, invalid_attachment, attachment_service_busy,
  // attachment_staging_failed.
  return kRetryLater;
}

}  // namespace

std::string AttachmentError::display() const { return std::string(texts(errc).display); }
std::string AttachmentError::debug() const { return std::string(texts(errc).name); }

// Separate from the code: Busy and StorageUnavailable have different codes but one category, while
// TooMany is Invalid, because the request itself exceeds a limit.
ErrorCategory AttachmentError::category() const {
  switch (errc) {
    case AttachmentErrc::StorageUnavailable:
    case AttachmentErrc::Busy: return ErrorCategory::Unavailable;
    case AttachmentErrc::UploadNotFound:
    case AttachmentErrc::AttachmentNotFound: return ErrorCategory::NotFound;
    case AttachmentErrc::InvalidScope:
    case AttachmentErrc::InvalidName:
    case AttachmentErrc::Empty:
    case AttachmentErrc::TooLarge:
    case AttachmentErrc::TooMany:
    case AttachmentErrc::UnsupportedType:
    case AttachmentErrc::InvalidDigest:
    case AttachmentErrc::InvalidChunk:
    case AttachmentErrc::ChunkOutOfOrder:
    case AttachmentErrc::TooManyChunks:
    case AttachmentErrc::Incomplete:
    case AttachmentErrc::DigestMismatch:
    case AttachmentErrc::InvalidContent:
    case AttachmentErrc::InvalidStagedPath:
    case AttachmentErrc::InvalidAttachmentId: return ErrorCategory::Invalid;
  }
  return ErrorCategory::Internal;
}

std::string_view attachment_error_code(AttachmentError error) { return texts(error.errc).code; }
// Goes through the code in two steps: Empty gives "empty_attachment", which selects the empty-file
// message.
std::string_view attachment_error_message(AttachmentError error) { return message_for_code(texts(error.errc).code); }

}  // namespace dz::attachments
