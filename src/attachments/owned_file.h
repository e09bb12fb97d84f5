// OwnedFile: a file this process made and must not leave behind. Dropping
// the owner closes the handle and deletes the file; staged uploads and
// committed attachments hold one each, so every path that forgets an upload
// (sweep, release, failed commit) also removes its bytes.
//
// Blocking (file system calls): use it on the blocking pool. One owner at a
// time; no internal locking.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

namespace dz::attachments {

class OwnedFile {
 public:
  OwnedFile() = default;
  ~OwnedFile();
  OwnedFile(OwnedFile&& other) noexcept;
  OwnedFile& operator=(OwnedFile&& other) noexcept;
  OwnedFile(const OwnedFile&) = delete;
  OwnedFile& operator=(const OwnedFile&) = delete;

  /// Creates `path` owner-only for writing; fails (returns an empty owner)
  /// when anything exists there, a symbolic link included.
  static OwnedFile create_exclusive(const std::filesystem::path& path);

  bool valid() const { return !path_.empty(); }
  bool has_handle() const { return fd_ >= 0; }
  const std::filesystem::path& path() const { return path_; }

  /// Writes all of `bytes` at `offset`. A failure may have written part of
  /// them; the file is then cut back to `offset` so that no stray bytes
  /// outlive the failed write. Returns false on failure.
  bool write_all_at(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  /// Flushes the data to the disk through the handle.
  bool sync_data();
  void close_handle();
  /// Renames the file; the owner then owns it under `to`.
  bool rename_to(const std::filesystem::path& to);
  /// Closes and deletes now; deletion failures are ignored.
  void remove();

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace dz::attachments
