// Verification and commit of a finished upload, and the start-up sweep of
// staged files that an earlier run left behind.
//
// Both are synchronous and block on the file system: the phone's commit
// task runs commit_staged_attachment on the blocking pool, outside the
// store's lock (it touches only files named after its own upload id), and
// `serve` runs sweep_stale_part_files once before any phone can connect.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "attachments/attachment_error.h"
#include "attachments/attachment_store.h"
#include "attachments/owned_file.h"
#include "platform/result.h"

namespace dz::attachments {

/// Staged files older than this are removed at start-up.
inline constexpr std::int64_t kStalePartFileAgeMs = 86'400'000;

/// A verified upload under its final name "attachment-<id><extension>".
/// Owns the local file: dropping the record deletes it.
struct CommittedAttachment {
  std::string attachment_id;  // the upload id
  std::string peer_scope;
  std::string task_id;
  std::string file_name;
  std::string canonical_extension;
  std::string mime;
  std::string sha256;
  std::uint64_t size_bytes = 0;
  bool document = false;
  OwnedFile file;

  const std::filesystem::path& local_path() const { return file.path(); }
};

/// Flushes and closes the staged file, checks that the received bytes are
/// complete (Incomplete), have the declared digest and size
/// (DigestMismatch), form a regular file of 1 byte to 12 MiB
/// (InvalidContent) whose content fits its type (InvalidContent), and
/// renames it to its final name in `folder`. File-system failures are
/// StorageUnavailable. On any failure the staged file is deleted.
Result<CommittedAttachment, AttachmentError> commit_staged_attachment(PendingUpload upload,
                                                                      const std::filesystem::path& folder);

/// Deletes every "*.part" entry of `folder` last written more than 24 hours
/// ago (entries dated in the future stay). Never fails: an unreadable folder
/// or entry is skipped.
void sweep_stale_part_files(const std::filesystem::path& folder);

}  // namespace dz::attachments
