/*
 * Keeps the uploads in progress and the finished attachments of the peer scopes in two maps. An
 * upload is begun with its declared size and digest, filled chunk by chunk, and taken out as a
 * PendingUpload to be committed outside the store; record_attachment then enters the finished
 * attachment, which prompts resolve by id. The public methods check what needs no state, then
 * queue a job that does the rest on the shared State. Expiry has no timer: begin, resolve, lookup
 * and record sweep both maps first, so an old entry remains until one of them runs.
 */
#include "attachments/attachment_store.h"

#include <limits>
#include <map>
#include <set>
#include <utility>

#include "platform/blocking_pool.h"
#include "platform/clock.h"
#include "platform/random.h"

namespace dz::attachments {

// Held by shared_ptr: the store has one reference and a queued job another, so a job that is still
// running keeps the state alive after the store is gone.
struct AttachmentStore::State {
  std::filesystem::path folder;
  std::function<std::string()> new_upload_id;
  // Every operation runs whole as one job of this queue, so they never
  // interleave: the store's lock.
  SerialQueue queue;
  // Keyed by upload id. The node stability of std::map matters here: a chunk's follow-up holds a
  // reference to its upload after the job has returned, which a container that moves its elements
  // would break.
  std::map<std::string, PendingUpload> uploads;
  std::map<std::string, StoredAttachment> attachments;
};

namespace {

using State = AttachmentStore::State;

constexpr std::size_t kMaxScopeBytes = 160;
constexpr std::size_t kMaxTaskIdBytes = 128;
constexpr std::uint16_t kLastChunkIndex = 65'534;

// Subtracts without signed overflow, which would be undefined. Overflow with a negative b means
// the true result is too large, so 0 minus the lowest value gives the highest; with a positive b
// it is too small, so -2 minus the highest value gives the lowest.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

// The limit counts bytes, not characters, and is inclusive. The view needs its explicit length 3,
// because its first character is a NUL that would otherwise end the set at once and let line
// breaks through.
bool valid_key(const std::string& text, std::size_t max) {
  return !text.empty() && text.size() <= max && text.find_first_of(std::string_view("\0\n\r", 3)) == std::string::npos;
}

void sweep_expired_uploads(State& s) {
  // One clock reading serves both maps. An entry exactly at its limit stays, and one dated in the
  // future has a negative age and stays too. Uploads are aged from the moment they began.
  const std::int64_t now = now_unix_ms();
  // Erasing an upload drops its OwnedFile, which deletes the staged file.
  std::erase_if(s.uploads,
                [&](const auto& kv) { return saturating_sub(now, kv.second.started_at_ms) > kUploadIdleExpiryMs; });
  std::erase_if(s.attachments, [&](const auto& kv) {
    return saturating_sub(now, kv.second.created_at_ms) > kStoredAttachmentExpiryMs;
  });
}

// Runs `body(state, follow_up)` on the blocking pool as the store's next
// job (see SerialQueue). Callers name their job in a local before awaiting
// this: g++ 12 destroys the captures of a lambda temporary inside a
// co_await expression twice.
template <class F, class R = std::invoke_result_t<F&, State&, FollowUp&>>
Task<Result<R, BlockingJobError>> run_locked_then(std::shared_ptr<State> state, F body) {
  // Copied out first, because the next statement moves `state` into the job and leaves the local
  // pointer null.
  SerialQueue queue = state->queue;
  // Mutable, so that the body can move from its own captures, as begin_locked does with the
  // strings it stores.
  auto job = [state = std::move(state), body = std::move(body)](FollowUp& follow_up) mutable -> R {
    R out = body(*state, follow_up);
    // The follow-up works on the state: it keeps it, as the job did.
    if (follow_up) follow_up = [state, work = std::move(follow_up)] { work(); };
    return out;
  };
  return run_serial(std::move(queue), std::move(job));
}

// As run_locked_then, for the operations that leave nothing to follow.
template <class F, class R = std::invoke_result_t<F&, State&>>
Task<Result<R, BlockingJobError>> run_locked(std::shared_ptr<State> state, F body) {
  // Adapts a body without a follow-up by ignoring that argument. It leaves follow_up empty, so the
  // wrapping step in run_locked_then is skipped.
  auto job = [body = std::move(body)](State& s, FollowUp&) mutable -> R { return body(s); };
  return run_locked_then(std::move(state), std::move(job));
}

// Expects arguments that begin_attachment_upload has already validated. The strings come by
// non-const reference, so they can be moved into the new upload once no refusal is possible.
Result<UploadStarted, AttachmentError> begin_locked(State& s, std::string& peer_scope, std::string& task_id,
                                                    std::string& name, AttachmentTypeInfo type, std::uint64_t size,
                                                    std::string& sha256) {
  // Sweeping first keeps expired entries from using up the limits checked below.
  sweep_expired_uploads(s);
  std::size_t held = 0;
  // Unfinished uploads and stored attachments share one limit per scope. With kMaxScopeAttachments
  // already held, the next upload is refused, so two uploads and one attachment count as three.
  for (const auto& [id, u] : s.uploads) held += u.peer_scope == peer_scope;
  for (const auto& [id, a] : s.attachments) held += a.peer_scope == peer_scope;
  if (held >= kMaxScopeAttachments) return fail(AttachmentErrc::TooMany);
  if (s.uploads.size() >= kMaxPendingUploads) return fail(AttachmentErrc::Busy);
  std::uint64_t pending = 0;
  // Sums declared sizes rather than received bytes, so an upload reserves its full size from the
  // start and the budget cannot be overrun by chunks that arrive later.
  for (const auto& [id, u] : s.uploads) {
    if (__builtin_add_overflow(pending, u.declared_size, &pending)) return fail(AttachmentErrc::Busy);
  }
  // The builtin stores the sum in `pending` before the comparison reads it. A total exactly equal
  // to kMaxPendingUploadBytes is accepted.
  if (__builtin_add_overflow(pending, size, &pending) || pending > kMaxPendingUploadBytes) {
    return fail(AttachmentErrc::Busy);
  }

  // A generator passed in the options takes precedence; without one the id is a random UUID. The
  // id becomes both the map key and part of the staged file's name.
  std::string id = s.new_upload_id ? s.new_upload_id() : new_uuid_v4_string();
  OwnedFile staged = OwnedFile::create_exclusive(s.folder / ("upload-" + id + ".part"));
  // An id that is already in use is refused rather than replacing its upload. On this return
  // `staged` goes out of scope and takes a file it created with it.
  if (!staged.valid() || s.uploads.contains(id)) return fail(AttachmentErrc::StorageUnavailable);

  PendingUpload u{
      .upload_id = id,
      .peer_scope = std::move(peer_scope),
      .task_id = std::move(task_id),
      .file_name = std::move(name),
      .type = type,
      .declared_size = size,
      .declared_sha256 = std::move(sha256),
      .staged = std::move(staged),
      .sha256 = Sha256(),
      .content = ContentCheck(type),
      .received = 0,
      .next_chunk_index = 0,
      .started_at_ms = now_unix_ms(),
  };
  // The key is a copy, since `id` is still needed for the answer below.
  s.uploads.emplace(id, std::move(u));
  return UploadStarted{.upload_id = std::move(id)};
}

// Accepts one chunk in three stages: checks that change nothing, the write to the file, then the
// counters. A failure in the first two leaves `received` and `next_chunk_index` as they were, so
// the phone can send the same index again.
Result<ChunkProgress, AttachmentError> chunk_locked(State& s, const std::string& peer_scope,
                                                    const std::string& upload_id, std::uint16_t index,
                                                    std::vector<std::uint8_t>& bytes, FollowUp& follow_up) {
  auto it = s.uploads.find(upload_id);
  // An upload of another scope is reported like a missing one, so the answer does not reveal that
  // the id exists.
  if (it == s.uploads.end() || it->second.peer_scope != peer_scope) return fail(AttachmentErrc::UploadNotFound);
  PendingUpload& u = it->second;
  if (index != u.next_chunk_index) return fail(AttachmentErrc::ChunkOutOfOrder);
  std::uint64_t received;
  // Compares the new total with the declared size: with 100 declared and 90 received, a chunk of
  // 10 fits and one of 11 is TooLarge.
  if (__builtin_add_overflow(u.received, bytes.size(), &received) || received > u.declared_size) {
    return fail(AttachmentErrc::TooLarge);
  }
  // The last index accepted is 65,534, so the increment below reaches 65,535 at most and still
  // fits in 16 bits.
  if (u.next_chunk_index > kLastChunkIndex) return fail(AttachmentErrc::TooManyChunks);
  // Written at the received offset rather than appended, and cut back on
  // failure (OwnedFile::write_all_at): a retried chunk then lands exactly
  // where the failed one should have.
  if (!u.staged.write_all_at(u.received, bytes)) return fail(AttachmentErrc::StorageUnavailable);
  // The answer no longer depends on the bytes, so the phone hears it while
  // they are hashed and checked, before anything else the store does (the
  // next chunk, a commit reading the digest). The map node stays put until
  // then: nothing else runs on the store in between.
  follow_up = [&u, bytes = std::move(bytes)] {
    u.sha256.update(bytes);
    u.content.update(bytes);
  };
  // Uses the sum computed above, because `bytes` has been moved into the follow-up and no longer
  // has its size.
  u.received = received;
  ++u.next_chunk_index;
  // `acknowledge` is set after every kAttachmentAckInterval-th chunk and when the declared size is
  // reached, so the final chunk is acknowledged even in the middle of an interval.
  return ChunkProgress{
      .upload_id = u.upload_id,
      .next_chunk_index = u.next_chunk_index,
      .received_bytes = u.received,
      .acknowledge = u.next_chunk_index % kAttachmentAckInterval == 0 || u.received == u.declared_size,
  };
}

// Needs no state, so it runs before a job is queued. The empty vector only stands for success;
// callers return the Result itself on failure. An empty list of ids passes.
Result<std::vector<StoredAttachment>, AttachmentError> check_prompt_ids(const std::vector<std::string>& ids) {
  if (ids.size() > kMaxPromptAttachments) return fail(AttachmentErrc::TooMany);
  std::set<std::string_view> seen;
  for (const std::string& id : ids) {
    // insert reports false for an id already seen, so "a", "b", "a" fails at the third. The views
    // point into `ids`, which outlives the set.
    if (!seen.insert(id).second) return fail(AttachmentErrc::InvalidAttachmentId);
  }
  return std::vector<StoredAttachment>{};
}

// Works in two passes so that it is all or nothing: if the last id is missing, the attachments
// before it have not been marked used. The result keeps the order of `ids`.
Result<std::vector<StoredAttachment>, AttachmentError> resolve_locked(State& s, const std::string& peer_scope,
                                                                      const std::string& task_id,
                                                                      const std::vector<std::string>& ids,
                                                                      bool mark_used) {
  sweep_expired_uploads(s);
  std::vector<StoredAttachment*> found;
  for (const std::string& id : ids) {
    auto it = s.attachments.find(id);
    if (it == s.attachments.end() || it->second.peer_scope != peer_scope || it->second.task_id != task_id) {
      return fail(AttachmentErrc::AttachmentNotFound);
    }
    found.push_back(&it->second);
  }
  std::vector<StoredAttachment> out;
  out.reserve(found.size());
  for (StoredAttachment* a : found) {
    if (mark_used) a->used = true;
    // Copied after the mark is set, so with mark_used the caller's copy also says used.
    out.push_back(*a);
  }
  return out;
}

}  // namespace

AttachmentStore::AttachmentStore(std::filesystem::path folder, AttachmentStoreOptions options)
    : state_(std::make_shared<State>()) {
  state_->folder = std::move(folder);
  state_->new_upload_id = std::move(options.new_upload_id);
}

// Read without going through the queue: the folder is set in the constructor and not changed
// afterwards.
const std::filesystem::path& AttachmentStore::folder() const { return state_->folder; }

Task<Result<UploadStarted, AttachmentError>> AttachmentStore::begin_attachment_upload(
    std::string peer_scope, std::string task_id, std::string name, std::uint64_t size, std::string sha256) {
  // The checks run from here to the type lookup, and the first to fail decides the error: an empty
  // file with an unsupported extension is reported as Empty.
  if (!valid_key(peer_scope, kMaxScopeBytes) || !valid_key(task_id, kMaxTaskIdBytes)) {
    co_return fail(AttachmentErrc::InvalidScope);
  }
  auto trimmed = validate_attachment_name(name);
  if (!trimmed) co_return std::move(trimmed).failure();
  if (size == 0) co_return fail(AttachmentErrc::Empty);
  if (size > kMaxAttachmentBytes) co_return fail(AttachmentErrc::TooLarge);
  auto digest = validate_sha256_hex(sha256);
  if (!digest) co_return std::move(digest).failure();
  auto type = attachment_kind_for_name(*trimmed);
  if (!type) co_return std::move(type).failure();

  // Everything the job needs travels in it by value: at runtime teardown
  // this frame may go while the job still runs.
  auto job = [peer_scope = std::move(peer_scope), task_id = std::move(task_id), name = std::move(*trimmed),
              type = *type, size, sha256 = std::move(*digest)](State& s) mutable {
    return begin_locked(s, peer_scope, task_id, name, type, size, sha256);
  };
  auto done = co_await run_locked(state_, std::move(job));
  // Two layers of result: `done` fails when the job itself could not be run, and the value inside
  // it carries the store's own answer.
  if (!done) co_return fail(AttachmentErrc::StorageUnavailable);
  co_return std::move(*done);
}

Task<Result<ChunkProgress, AttachmentError>> AttachmentStore::write_attachment_chunk(std::string peer_scope,
                                                                                     std::string upload_id,
                                                                                     std::uint16_t index,
                                                                                     std::vector<std::uint8_t> bytes) {
  // Refused before queueing, so a malformed chunk does not occupy the store.
  if (bytes.empty() || bytes.size() > kAttachmentChunkBytes) co_return fail(AttachmentErrc::InvalidChunk);
  auto job = [peer_scope = std::move(peer_scope), upload_id = std::move(upload_id), index,
              bytes = std::move(bytes)](State& s, FollowUp& follow_up) mutable {
    return chunk_locked(s, peer_scope, upload_id, index, bytes, follow_up);
  };
  auto done = co_await run_locked_then(state_, std::move(job));
  if (!done) co_return fail(AttachmentErrc::StorageUnavailable);
  co_return std::move(*done);
}

Task<Result<std::vector<StoredAttachment>, AttachmentError>> AttachmentStore::resolve_prompt_attachments(
    std::string peer_scope, std::string task_id, std::vector<std::string> attachment_ids) {
  auto checked = check_prompt_ids(attachment_ids);
  if (!checked) co_return checked;
  auto job = [peer_scope = std::move(peer_scope), task_id = std::move(task_id), ids = std::move(attachment_ids)](
                 State& s) { return resolve_locked(s, peer_scope, task_id, ids, /*mark_used=*/true); };
  auto done = co_await run_locked(state_, std::move(job));
  if (!done) co_return fail(AttachmentErrc::StorageUnavailable);
  co_return std::move(*done);
}

// Same checks and result as resolve_prompt_attachments, but leaves the `used` marks alone, so
// release_peer_scope still reports these attachments as unused.
Task<Result<std::vector<StoredAttachment>, AttachmentError>> AttachmentStore::lookup_prompt_attachments(
    std::string peer_scope, std::string task_id, std::vector<std::string> attachment_ids) {
  auto checked = check_prompt_ids(attachment_ids);
  if (!checked) co_return checked;
  auto job = [peer_scope = std::move(peer_scope), task_id = std::move(task_id), ids = std::move(attachment_ids)](
                 State& s) { return resolve_locked(s, peer_scope, task_id, ids, /*mark_used=*/false); };
  auto done = co_await run_locked(state_, std::move(job));
  if (!done) co_return fail(AttachmentErrc::StorageUnavailable);
  co_return std::move(*done);
}

Task<std::optional<PendingUpload>> AttachmentStore::take_pending_upload(std::string upload_id) {
  auto job = [upload_id = std::move(upload_id)](State& s) -> std::optional<PendingUpload> {
    // Extracting removes the entry and hands over its contents in one step: the staged file now
    // belongs to the caller, and a second take of the same id finds nothing.
    auto node = s.uploads.extract(upload_id);
    if (node.empty()) return std::nullopt;
    return std::move(node.mapped());
  };
  auto done = co_await run_locked(state_, std::move(job));
  if (!done) co_return std::nullopt;
  co_return std::move(*done);
}

Task<std::optional<PendingUpload>> AttachmentStore::take_pending_upload_for(std::string peer_scope,
                                                                            std::string upload_id) {
  auto job = [peer_scope = std::move(peer_scope),
              upload_id = std::move(upload_id)](State& s) -> std::optional<PendingUpload> {
    // Looks before removing, unlike take_pending_upload, so that a request from the wrong scope
    // leaves the upload in place.
    auto it = s.uploads.find(upload_id);
    if (it == s.uploads.end() || it->second.peer_scope != peer_scope) return std::nullopt;
    // Moved out before the erase, which would otherwise destroy the upload and delete its staged
    // file.
    PendingUpload u = std::move(it->second);
    s.uploads.erase(it);
    return u;
  };
  auto done = co_await run_locked(state_, std::move(job));
  if (!done) co_return std::nullopt;
  co_return std::move(*done);
}

Task<void> AttachmentStore::record_attachment(StoredAttachment attachment) {
  auto job = [attachment = std::move(attachment)](State& s) mutable {
    sweep_expired_uploads(s);
    // A copy for the key, because the record that holds the id is moved in the same call. A record
    // already stored under this id is replaced.
    std::string id = attachment.attachment_id;
    s.attachments.insert_or_assign(std::move(id), std::move(attachment));
    // The value means nothing; run_locked_then stores the body's result in a variable, so a job
    // cannot return void.
    return true;
  };
  auto done = co_await run_locked(state_, std::move(job));
  (void)done;
}

Task<bool> AttachmentStore::remove_attachment(std::string peer_scope, std::string attachment_id) {
  auto job = [peer_scope = std::move(peer_scope), attachment_id = std::move(attachment_id)](State& s) {
    auto it = s.attachments.find(attachment_id);
    if (it == s.attachments.end() || it->second.peer_scope != peer_scope) return false;
    s.attachments.erase(it);
    return true;
  };
  auto done = co_await run_locked(state_, std::move(job));
  co_return done.ok() && *done;
}

Task<void> AttachmentStore::remove_prompt_attachments(std::string peer_scope, std::string task_id,
                                                      std::vector<std::string> attachment_ids) {
  auto job = [peer_scope = std::move(peer_scope), task_id = std::move(task_id),
              attachment_ids = std::move(attachment_ids)](State& s) {
    for (const std::string& id : attachment_ids) {
      auto it = s.attachments.find(id);
      // Ids that are unknown or belong to another scope or task are passed over, and the rest are
      // still removed.
      if (it != s.attachments.end() && it->second.peer_scope == peer_scope && it->second.task_id == task_id) {
        s.attachments.erase(it);
      }
    }
    return true;
  };
  auto done = co_await run_locked(state_, std::move(job));
  (void)done;
}

Task<std::vector<std::string>> AttachmentStore::return_undelivered_attachments(
    std::string peer_scope, std::string task_id, std::vector<std::string> attachment_ids) {
  auto job = [peer_scope = std::move(peer_scope), task_id = std::move(task_id),
              attachment_ids = std::move(attachment_ids)](State& s) {
    std::vector<std::string> gone;
    for (const std::string& id : attachment_ids) {
      auto it = s.attachments.find(id);
      if (it != s.attachments.end() && it->second.peer_scope == peer_scope && it->second.task_id == task_id) {
        // Clears the mark that resolve_prompt_attachments set, so the attachment counts as unused
        // again. Ids that no longer match are returned to the caller instead.
        it->second.used = false;
      } else {
        gone.push_back(id);
      }
    }
    return gone;
  };
  auto done = co_await run_locked(state_, std::move(job));
  if (!done) co_return std::vector<std::string>{};
  co_return std::move(*done);
}

Task<std::vector<std::string>> AttachmentStore::release_peer_scope(std::string peer_scope) {
  auto job = [peer_scope = std::move(peer_scope)](State& s) {
    std::erase_if(s.uploads, [&](const auto& kv) { return kv.second.peer_scope == peer_scope; });
    std::vector<std::string> unused;
    // The predicate also collects: it notes the id of an unused attachment just before the entry
    // is erased. Used ones are erased as well but not reported.
    std::erase_if(s.attachments, [&](const auto& kv) {
      if (kv.second.peer_scope != peer_scope) return false;
      if (!kv.second.used) unused.push_back(kv.first);
      return true;
    });
    return unused;
  };
  auto done = co_await run_locked(state_, std::move(job));
  if (!done) co_return std::vector<std::string>{};
  co_return std::move(*done);
}

Task<std::size_t> AttachmentStore::pending_upload_count() {
  // Counts without sweeping, so expired uploads are included until another operation removes them.
  // If the job cannot run, the count is 0.
  auto job = [](State& s) { return s.uploads.size(); };
  auto done = co_await run_locked(state_, std::move(job));
  co_return done.ok() ? *done : 0;
}

Task<std::size_t> AttachmentStore::stored_attachment_count() {
  auto job = [](State& s) { return s.attachments.size(); };
  auto done = co_await run_locked(state_, std::move(job));
  co_return done.ok() ? *done : 0;
}

}  // namespace dz::attachments
