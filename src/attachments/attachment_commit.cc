#include "attachments/attachment_commit.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>
#include <utility>
#include <vector>

#include "platform/clock.h"

namespace dz::attachments {
namespace {

Result<CommittedAttachment, AttachmentError> verify_and_rename(PendingUpload& u, const std::filesystem::path& folder) {
  if (!u.staged.sync_data()) return fail(AttachmentErrc::StorageUnavailable);
  u.staged.close_handle();
  if (u.received != u.declared_size) return fail(AttachmentErrc::Incomplete);
  std::string digest = u.sha256.finish_hex();
  if (digest != u.declared_sha256) return fail(AttachmentErrc::DigestMismatch);

  struct stat st;
  if (::lstat(u.staged.path().c_str(), &st) != 0) return fail(AttachmentErrc::StorageUnavailable);
  if (!S_ISREG(st.st_mode) || st.st_size < 1 || static_cast<std::uint64_t>(st.st_size) > kMaxAttachmentBytes) {
    return fail(AttachmentErrc::InvalidContent);
  }
  // The running digest covers only the bytes the store counted. Bytes the
  // file holds beyond them (left by a write that failed part-way, or put
  // there by anything else) would reach the agent unchecked.
  if (static_cast<std::uint64_t>(st.st_size) != u.declared_size) return fail(AttachmentErrc::DigestMismatch);

  // The content was checked as the chunks arrived: the file holds exactly
  // those bytes (its size is the count), so it is not read back.
  if (!u.content.matches()) return fail(AttachmentErrc::InvalidContent);

  const std::string extension(u.type.canonical_extension);
  if (!u.staged.rename_to(folder / ("attachment-" + u.upload_id + extension))) {
    return fail(AttachmentErrc::StorageUnavailable);
  }
  return CommittedAttachment{
      .attachment_id = u.upload_id,
      .peer_scope = u.peer_scope,
      .task_id = u.task_id,
      .file_name = u.file_name,
      .canonical_extension = extension,
      .mime = std::string(u.type.mime),
      .sha256 = std::move(digest),
      .size_bytes = u.declared_size,
      .document = u.type.document(),
      .file = std::move(u.staged),
  };
}

}  // namespace

Result<CommittedAttachment, AttachmentError> commit_staged_attachment(PendingUpload upload,
                                                                      const std::filesystem::path& folder) {
  // On failure `upload` still owns the staged file and deletes it on return.
  return verify_and_rename(upload, folder);
}

void sweep_stale_part_files(const std::filesystem::path& folder) {
  int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return;
  DIR* dir = ::fdopendir(dir_fd);
  if (dir == nullptr) {
    ::close(dir_fd);
    return;
  }
  const std::int64_t now = now_unix_ms();
  std::vector<std::string> stale;
  while (dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    // The extension as the file system library sees it: after the last dot,
    // which must not be the first character (".part" has none).
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || name.substr(dot + 1) != "part") continue;
    struct stat st;
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::int64_t written_ms =
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
    if (now - written_ms > kStalePartFileAgeMs) stale.emplace_back(name);
  }
  // Only unlink: a directory that happens to be named "*.part" is left alone.
  for (const std::string& name : stale) ::unlinkat(dir_fd, name.c_str(), 0);
  ::closedir(dir);  // closes dir_fd too
}

}  // namespace dz::attachments
