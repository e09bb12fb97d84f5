// LockFile: an exclusive lock on a file of its own, held for as long as
// the object lives, with the holder's process id written into the file so
// that whoever is refused can name it. serve takes one in its state
// directory so that a second daemon never shares the first one's files.
//
// The lock is flock(2), not a POSIX record lock: closing any descriptor of
// a file drops every POSIX lock the process holds on it, and SQLite uses
// POSIX locks on its own files. A flock belongs to the open file
// description, so a second take on the same file is refused in the same
// process too, and the kernel releases it when the holder dies however it
// died (SIGKILL included): a process id left in the file by a dead holder
// never blocks the next one. The descriptor is close-on-exec, so no child
// keeps the lock after the holder is gone.
//
// Blocking (open, flock, read, write); call it at start-up. No state is
// shared between objects.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "platform/small_file.h"
#include "platform/unique_fd.h"

namespace dz {

struct LockFileError {
  enum class Kind : std::uint8_t {
    /// Another open file description holds the lock; `holder` is the
    /// process id it wrote, when one that names a live process was read.
    Held,
    /// Not a file this user alone owns and controls: a symbolic link,
    /// not a regular file (`file.kind` NotSmallRegular), another user's
    /// (WrongOwner) or open to group or others (OpenToOthers). Left as
    /// it is.
    Unsafe,
    /// A system call failed: `operation` and `os_error` say which and why.
    Os,
  };
  Kind kind = Kind::Os;
  /// The lock file.
  std::filesystem::path path;
  std::optional<pid_t> holder;
  SmallFileError file;
  std::string operation;
  int os_error = 0;

  /// Names the file; for Held the holder's process id when known.
  std::string display() const;
};

class LockFile {
 public:
  /// Opens `path` (never through a final symbolic link), creating it mode
  /// 0600 whatever the umask when it is missing, checks that it is a
  /// regular file of the effective user that group and others may neither
  /// read nor write, takes its lock without waiting, and writes this
  /// process's id into it. Held when another holds the lock.
  static Result<LockFile, LockFileError> take(const std::filesystem::path& path);

  LockFile(LockFile&&) noexcept = default;
  LockFile& operator=(LockFile&&) noexcept = default;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  /// Closing the descriptor releases the lock; the file stays.
  ~LockFile() = default;

  const std::filesystem::path& path() const { return path_; }
  /// Leaves the lock to the process: its descriptor is never closed, so
  /// the kernel releases it when the process ends, however it ends, and
  /// nothing the process still runs on its way out outlives it.
  void keep_until_exit() && { (void)fd_.release(); }

 private:
  LockFile(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}

  UniqueFd fd_;
  std::filesystem::path path_;
};

}  // namespace dz
