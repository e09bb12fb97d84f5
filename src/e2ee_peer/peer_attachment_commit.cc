#include "e2ee_peer/peer_attachment_commit.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cerrno>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "agent_commands/project_directory.h"
#include "attachments/attachment_commit.h"
#include "attachments/attachment_store.h"
#include "platform/blocking_pool.h"
#include "platform/clock.h"
#include "platform/unique_fd.h"
#include "secure_channel/base64url.h"
#include "wsl_bridge/bridge_protocol.h"

namespace dz {

namespace cmd = wsl_bridge::command;
namespace pl = wsl_bridge::payload;
using wsl_bridge::kAttachmentStageChunkBytes;
using attachments::AttachmentErrc;
using Commit = PeerOperationOutcome::Commit;

namespace {

/// Chunk indexes are 16 bits on the wire; 65,535 cannot be followed.
constexpr std::uint16_t kLastStageChunkIndex = 65'535;

// The file is read through a descriptor shared with the blocking jobs that
// read through it, so that it outlives a job whose awaiting task was torn
// down.
using ReadFile = std::shared_ptr<const UniqueFd>;

struct StageChunk {
  std::size_t bytes = 0;
  std::string payload_base64;
};

// Drops a committed record (deleting its local file) on the blocking pool.
Task<void> discard(std::optional<attachments::CommittedAttachment>& record) {
  if (!record) co_return;
  // Jobs are copied into the pool's queue: the move-only record travels
  // behind a shared pointer.
  auto owned = std::make_shared<attachments::CommittedAttachment>(std::move(*record));
  record.reset();
  auto job = [owned = std::move(owned)]() { owned->file.remove(); };
  auto done = co_await run_blocking(std::move(job));
  (void)done;  // the file is gone either way: the job's owner deletes it when dropped
}

// Outcome of staging: the Linux path, or why it failed.
struct StageFailed {
  bool cancelled = false;  // the session went away
};
using Staged = std::variant<std::string, StageFailed>;

Task<Result<ReadFile, BlockingJobError>> open_for_reading(std::filesystem::path path) {
  auto job = [path = std::move(path)]() -> ReadFile {
    return std::make_shared<const UniqueFd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  };
  co_return co_await run_blocking(std::move(job));
}

// One read of up to a stage chunk at `offset`, encoded for the wire. None
// on a read error.
Task<std::optional<StageChunk>> read_stage_chunk(ReadFile file, std::uint64_t offset) {
  auto job = [file = std::move(file), offset]() -> std::optional<StageChunk> {
    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kAttachmentStageChunkBytes]);
    ssize_t n;
    do {
      n = ::pread(file->get(), buffer.get(), kAttachmentStageChunkBytes, static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::nullopt;
    StageChunk chunk;
    chunk.bytes = static_cast<std::size_t>(n);
    if (n > 0) chunk.payload_base64 = base64url_encode({buffer.get(), chunk.bytes});
    return chunk;
  };
  auto done = co_await run_blocking(std::move(job));
  if (!done) co_return std::nullopt;
  co_return std::move(*done);
}

// Copies the committed file into WSL in chunks of 524,288 bytes, checking
// every answer of the bridge against what was sent.
Task<Staged> stage_through_bridge(std::shared_ptr<wsl_bridge::BridgeClient> bridge,
                                  const attachments::CommittedAttachment& record, SessionGone gone) {
  using namespace boost::asio::experimental::awaitable_operators;
  const std::string& id = record.attachment_id;
  {
    wsl_bridge::BridgeCommand begin =
        cmd::BeginAttachmentStage{id, "attachment-" + id + record.canonical_extension, record.size_bytes,
                                  record.sha256};
    auto answer = co_await cancellable_bridge_request(bridge, std::move(begin), gone);
    if (!answer) co_return StageFailed{true};
    const auto* ready = *answer ? std::get_if<pl::AttachmentStageReady>(&**answer) : nullptr;
    if (ready == nullptr || ready->attachment_id != id || ready->chunk_bytes != kAttachmentStageChunkBytes) {
      co_return StageFailed{};
    }
  }

  auto file = co_await open_for_reading(record.local_path());
  if (!file || !(*file)->valid()) co_return StageFailed{};
  std::uint16_t index = 0;
  std::uint64_t sent = 0;
  std::optional<StageChunk> chunk = co_await read_stage_chunk(*file, sent);
  for (;;) {
    if (!chunk) co_return StageFailed{};
    if (chunk->bytes == 0) break;  // end of file
    sent += chunk->bytes;
    wsl_bridge::BridgeCommand write = cmd::WriteAttachmentStage{id, index, std::move(chunk->payload_base64)};
    // The next piece is read and encoded on the blocking pool while the
    // bridge writes this one.
    auto both = co_await (cancellable_bridge_request(bridge, std::move(write), gone) &&
                          read_stage_chunk(*file, sent));
    auto answer = std::move(std::get<0>(both));
    chunk = std::move(std::get<1>(both));
    if (!answer) co_return StageFailed{true};
    const auto* progress = *answer ? std::get_if<pl::AttachmentStageProgress>(&**answer) : nullptr;
    const auto next_index = static_cast<std::uint16_t>(index + 1);
    if (progress == nullptr || progress->attachment_id != id || progress->next_chunk_index != next_index ||
        progress->received_bytes != sent) {
      co_return StageFailed{};
    }
    if (index == kLastStageChunkIndex) co_return StageFailed{};
    index = next_index;
  }

  wsl_bridge::BridgeCommand commit = cmd::CommitAttachmentStage{id};
  auto answer = co_await cancellable_bridge_request(bridge, std::move(commit), gone);
  if (!answer) co_return StageFailed{true};
  const auto* stored = *answer ? std::get_if<pl::AttachmentStored>(&**answer) : nullptr;
  if (stored == nullptr || stored->attachment_id != id || stored->size_bytes != record.size_bytes) {
    co_return StageFailed{};
  }
  co_return stored->linux_path;
}

Commit refused(attachments::AttachmentError error) { return Commit{error}; }
Commit staging_failed() { return Commit{Commit::StagingFailed{}}; }
Commit nothing_to_send() { return Commit{Commit::NothingToSend{}}; }

}  // namespace

Task<void> abort_stage_request(std::shared_ptr<wsl_bridge::BridgeClient> bridge, std::string attachment_id) {
  if (!bridge) co_return;
  wsl_bridge::BridgeCommand abort = cmd::AbortAttachmentStage{std::move(attachment_id)};
  auto answer = co_await wsl_bridge::send_bridge_request(std::move(bridge), std::move(abort));
  (void)answer;  // best effort: nothing more can be done about a staged file the bridge keeps
}

Task<Commit> commit_attachments_task(AppState app, std::string peer_scope, std::string upload_id,
                                     SessionGone gone) {
  // Only this session's upload: another session's stays pending, untouched.
  std::optional<attachments::PendingUpload> upload =
      co_await app.attachments->take_pending_upload_for(peer_scope, std::move(upload_id));
  if (!upload) co_return refused(AttachmentErrc::UploadNotFound);

  const std::filesystem::path folder = app.attachments->folder();
  auto pending = std::make_shared<attachments::PendingUpload>(std::move(*upload));
  auto verify = [pending = std::move(pending), folder]() {
    return attachments::commit_staged_attachment(std::move(*pending), folder);
  };
  auto verified = co_await run_blocking(std::move(verify));
  if (!verified) co_return refused(AttachmentErrc::StorageUnavailable);
  if (!*verified) co_return refused(verified->error());
  std::optional<attachments::CommittedAttachment> record(std::move(**verified));

  if (gone->gone) {
    co_await discard(record);
    co_return nothing_to_send();
  }
  if (!app.bridge) {
    co_await discard(record);
    co_return staging_failed();
  }

  const std::string id = record->attachment_id;
  Staged staged = co_await stage_through_bridge(app.bridge, *record, gone);
  if (const auto* failed = std::get_if<StageFailed>(&staged); failed != nullptr || gone->gone) {
    // Sent directly, not through the session-gone wait: the session may be
    // gone already, and the staged bytes must not stay behind for it.
    wsl_bridge::BridgeCommand abort = cmd::AbortAttachmentStage{id};
    auto answer = co_await wsl_bridge::send_bridge_request(app.bridge, std::move(abort));
    (void)answer;
    co_await discard(record);
    co_return gone->gone ? nothing_to_send() : staging_failed();
  }
  std::string linux_path = std::move(std::get<std::string>(staged));
  if (!is_linux_path(linux_path)) {
    co_await discard(record);
    co_await abort_stage_request(app.bridge, id);
    co_return refused(AttachmentErrc::InvalidStagedPath);
  }

  CommittedAttachment ready{id, record->file_name, !record->document, record->mime, record->size_bytes};
  attachments::StoredAttachment stored{
      .attachment_id = id,
      .peer_scope = peer_scope,
      .task_id = record->task_id,
      .file_name = record->file_name,
      .canonical_extension = record->canonical_extension,
      .mime = record->mime,
      .sha256 = record->sha256,
      .size_bytes = record->size_bytes,
      .document = record->document,
      .linux_path = std::move(linux_path),
      .created_at_ms = now_unix_ms(),
      .used = false,
  };
  co_await app.attachments->record_attachment(std::move(stored));
  // Only the metadata and the Linux path stay on this side.
  co_await discard(record);

  if (gone->gone) {
    co_await app.attachments->remove_attachment(peer_scope, id);
    co_await abort_stage_request(app.bridge, id);
    co_return nothing_to_send();
  }
  co_return Commit{std::move(ready)};
}

}  // namespace dz
