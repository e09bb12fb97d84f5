// AttachmentStore: the files phones attach to prompts, from the first chunk
// until the prompt that uses them is delivered.
//
// A phone announces a file (begin_attachment_upload), sends it in ordered
// chunks (write_attachment_chunk) that land in a staged file
// "upload-<id>.part" in the attachments folder while their SHA-256 and the
// content check of the file's type are computed, has it verified and committed (attachment_commit.h), and names
// committed attachments in a prompt (resolve_prompt_attachments). Every
// upload and attachment belongs to a peer scope (one phone connection) and a
// task id; later operations must present the same pair.
//
// Thread rule: AttachmentStore is a shared handle; copies refer to one
// store. Each operation runs whole on the blocking pool as one job of the
// store's queue (platform SerialQueue: its lock; file creation and chunk
// writes included), so operations never interleave and the async workers
// never touch the disk. A chunk is answered once it is written; its bytes
// are hashed and checked right after, before the store's next operation. Uploads and
// attachments live in memory only: a restart forgets them, and the stale
// staged files are swept at start-up (sweep_stale_part_files).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "attachments/attachment_error.h"
#include "attachments/attachment_type.h"
#include "attachments/content_check.h"
#include "attachments/owned_file.h"
#include "attachments/sha256.h"
#include "platform/result.h"
#include "platform/task.h"

namespace dz::attachments {

inline constexpr std::uint64_t kMaxAttachmentBytes = 12'582'912;  // 12 MiB
inline constexpr std::uint32_t kAttachmentChunkBytes = 32'768;
inline constexpr std::uint16_t kAttachmentAckInterval = 8;
/// Pending uploads plus stored attachments of one peer scope.
inline constexpr std::size_t kMaxScopeAttachments = 4;
inline constexpr std::size_t kMaxPendingUploads = 32;
inline constexpr std::uint64_t kMaxPendingUploadBytes = 268'435'456;  // declared sizes, 256 MiB
inline constexpr std::size_t kMaxPromptAttachments = 4;
inline constexpr std::int64_t kUploadIdleExpiryMs = 86'400'000;         // 24 h after begin
inline constexpr std::int64_t kStoredAttachmentExpiryMs = 604'800'000;  // 7 days after recording

/// An upload between its begin and its commit. Owns its staged file:
/// dropping the record closes the handle and deletes the file.
struct PendingUpload {
  std::string upload_id;  // UUID v4; also the future attachment id
  std::string peer_scope;
  std::string task_id;
  std::string file_name;  // as validated (trimmed)
  AttachmentTypeInfo type;
  std::uint64_t declared_size = 0;
  std::string declared_sha256;
  OwnedFile staged;  // "upload-<id>.part", open for writing
  Sha256 sha256;     // over the bytes received so far
  ContentCheck content{type};  // over the bytes received so far
  std::uint64_t received = 0;
  std::uint16_t next_chunk_index = 0;
  std::int64_t started_at_ms = 0;
};

/// An attachment that was committed and handed into WSL; only metadata and
/// the Linux path remain on this side.
struct StoredAttachment {
  std::string attachment_id;
  std::string peer_scope;
  std::string task_id;
  std::string file_name;
  std::string canonical_extension;
  std::string mime;
  std::string sha256;
  std::uint64_t size_bytes = 0;
  bool document = false;  // false for png and jpeg
  std::string linux_path;
  std::int64_t created_at_ms = 0;
  /// Set while a prompt that names it is being delivered (a prompt resolved
  /// it), cleared again when that delivery fails. A delivered attachment
  /// leaves the store; when its phone connection ends, the staged copies of
  /// the others are withdrawn from WSL, except those of a delivery still
  /// under way, which settles them itself.
  bool used = false;

  friend bool operator==(const StoredAttachment&, const StoredAttachment&) = default;
};

struct UploadStarted {
  std::string upload_id;
  std::uint32_t chunk_bytes = kAttachmentChunkBytes;
  std::uint16_t ack_interval = kAttachmentAckInterval;
};

struct ChunkProgress {
  std::string upload_id;
  std::uint16_t next_chunk_index = 0;
  std::uint64_t received_bytes = 0;
  /// After every eighth chunk and after the chunk that completes the file.
  bool acknowledge = false;
};

struct AttachmentStoreOptions {
  /// Makes upload ids. Tests fix it to know a staged file's name ahead.
  std::function<std::string()> new_upload_id;
};

class AttachmentStore {
 public:
  /// A store over an existing folder (the caller creates it and sweeps it).
  explicit AttachmentStore(std::filesystem::path folder, AttachmentStoreOptions options = {});

  const std::filesystem::path& folder() const;

  /// Checks the announcement, the quotas and creates the staged file
  /// exclusively. Fails with InvalidScope, InvalidName, Empty, TooLarge,
  /// InvalidDigest, UnsupportedType, TooMany, Busy or StorageUnavailable.
  Task<Result<UploadStarted, AttachmentError>> begin_attachment_upload(std::string peer_scope, std::string task_id,
                                                                       std::string name, std::uint64_t size,
                                                                       std::string sha256);

  /// Appends chunk `index`. A refused chunk (InvalidChunk, UploadNotFound,
  /// ChunkOutOfOrder, TooLarge, TooManyChunks, StorageUnavailable) leaves the
  /// upload and its staged file as they were, so the phone may resend it.
  Task<Result<ChunkProgress, AttachmentError>> write_attachment_chunk(std::string peer_scope, std::string upload_id,
                                                                      std::uint16_t index,
                                                                      std::vector<std::uint8_t> bytes);

  /// The stored attachments named by a prompt, in request order, marked
  /// used. TooMany (over 4), InvalidAttachmentId (one named twice) or
  /// AttachmentNotFound (missing, or another scope or task: nothing marked).
  Task<Result<std::vector<StoredAttachment>, AttachmentError>> resolve_prompt_attachments(
      std::string peer_scope, std::string task_id, std::vector<std::string> attachment_ids);

  /// As resolve_prompt_attachments, but marks nothing (checking a prompt
  /// before it is prepared).
  Task<Result<std::vector<StoredAttachment>, AttachmentError>> lookup_prompt_attachments(
      std::string peer_scope, std::string task_id, std::vector<std::string> attachment_ids);

  /// Removes and hands over the pending upload with that id, whatever its
  /// scope; the caller then owns its staged file.
  Task<std::optional<PendingUpload>> take_pending_upload(std::string upload_id);
  /// As take_pending_upload, but an upload of another scope stays pending
  /// and the answer is none.
  Task<std::optional<PendingUpload>> take_pending_upload_for(std::string peer_scope, std::string upload_id);

  /// Records a committed and staged attachment (after the expiry sweep),
  /// replacing one with the same id.
  Task<void> record_attachment(StoredAttachment attachment);
  /// Removes the attachment when it is still there and belongs to the scope.
  Task<bool> remove_attachment(std::string peer_scope, std::string attachment_id);
  /// Removes the attachments of a delivered prompt that belong to the scope
  /// and task.
  Task<void> remove_prompt_attachments(std::string peer_scope, std::string task_id,
                                       std::vector<std::string> attachment_ids);
  /// A prompt naming these attachments was not delivered: those still
  /// recorded for the scope and task are no longer used (their session's
  /// end withdraws them); returns the ids that are no longer recorded (their
  /// session ended while the delivery ran), for the caller to withdraw.
  Task<std::vector<std::string>> return_undelivered_attachments(std::string peer_scope, std::string task_id,
                                                                std::vector<std::string> attachment_ids);
  /// Forgets every upload (deleting its staged file) and attachment of a
  /// phone connection; returns the ids of the attachments no delivery is
  /// using, whose staged copies the caller withdraws.
  Task<std::vector<std::string>> release_peer_scope(std::string peer_scope);

  /// Counts, for tests and diagnostics.
  Task<std::size_t> pending_upload_count();
  Task<std::size_t> stored_attachment_count();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace dz::attachments
