#include "platform/lock_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace dz {
namespace {

using LockKind = LockFileError::Kind;

LockFileError lock_os_error(const std::filesystem::path& path, const char* operation, int err) {
  LockFileError e;
  e.kind = LockKind::Os;
  e.path = path;
  e.operation = operation;
  e.os_error = err;
  return e;
}

LockFileError lock_unsafe(const std::filesystem::path& path, SmallFileError refused) {
  LockFileError e;
  e.kind = LockKind::Unsafe;
  e.path = path;
  e.file = std::move(refused);
  return e;
}

// The id a holder wrote: decimal digits at the start of the file.
std::optional<pid_t> read_holder_pid(int fd) {
  char text[32];
  ssize_t n = ::pread(fd, text, sizeof text, 0);
  if (n <= 0) return std::nullopt;
  long long pid = 0;
  ssize_t i = 0;
  for (; i < n && text[i] >= '0' && text[i] <= '9' && pid < 1'000'000'000; ++i) pid = pid * 10 + (text[i] - '0');
  if (i == 0 || pid <= 0 || pid >= 1'000'000'000) return std::nullopt;
  return static_cast<pid_t>(pid);
}

bool holder_alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// The holder writes its id right after it takes the lock, so a refusal
// that lands between the two finds no id, or the id of a holder before it.
// It reads again for at most 200 ms (a holder descheduled between the two
// calls on a loaded machine); past that the refusal names no process
// rather than a wrong one.
std::optional<pid_t> read_holder(int fd) {
  constexpr int kReads = 40;
  constexpr auto kPause = std::chrono::milliseconds(5);
  for (int i = 0; i < kReads; ++i) {
    std::optional<pid_t> pid = read_holder_pid(fd);
    if (pid && holder_alive(*pid)) return pid;
    std::this_thread::sleep_for(kPause);
  }
  return std::nullopt;
}

bool write_holder_pid(int fd) {
  const std::string text = std::to_string(::getpid()) + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  // Cut after writing, not before: a reader never finds the file empty,
  // only, for an instant, the end of a longer id left by an earlier holder
  // after the line it reads.
  return ::ftruncate(fd, static_cast<off_t>(text.size())) == 0;
}

}  // namespace

std::string LockFileError::display() const {
  const std::string name = path.string();
  switch (kind) {
    case LockKind::Held:
      if (holder) return "lock file " + name + " is held by process " + std::to_string(*holder);
      return "lock file " + name + " is held by another process";
    case LockKind::Unsafe:
      if (file.kind == SmallFileError::Kind::NotSmallRegular) {
        return "lock file " + name + " is a symbolic link or not a regular file; remove it";
      }
      return owner_only_refusal(file, "lock file", path);
    case LockKind::Os: break;
  }
  return "lock file " + name + ": " + operation + " failed: " + std::strerror(os_error) + " (os error " +
         std::to_string(os_error) + ")";
}

Result<LockFile, LockFileError> LockFile::take(const std::filesystem::path& path) {
  // Created exclusively, so that only a file made here is given its mode;
  // one that is there already is checked, never changed.
  int raw = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  const bool created = raw >= 0;
  if (!created && errno == EEXIST) raw = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (raw < 0) {
    const int err = errno;
    if (err == ELOOP || err == EISDIR) {
      return fail(lock_unsafe(path, SmallFileError{SmallFileError::Kind::NotSmallRegular, 0}));
    }
    // Another user's file that this one may not write: named as such
    // rather than as a bare permission error.
    struct stat st {};
    if (err == EACCES && ::lstat(path.c_str(), &st) == 0) {
      if (auto refused = refuse_unless_owner_only(st)) return fail(lock_unsafe(path, std::move(*refused)));
    }
    return fail(lock_os_error(path, "open", err));
  }
  UniqueFd fd(raw);
  // The umask may have taken the owner's write away.
  if (created && ::fchmod(fd.get(), 0600) != 0) return fail(lock_os_error(path, "chmod", errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(lock_os_error(path, "stat", errno));
  if (auto refused = refuse_unless_owner_only(st)) return fail(lock_unsafe(path, std::move(*refused)));
  int locked = 0;
  do {
    locked = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    if (errno != EWOULDBLOCK) return fail(lock_os_error(path, "flock", errno));
    LockFileError held;
    held.kind = LockKind::Held;
    held.path = path;
    held.holder = read_holder(fd.get());
    return fail(std::move(held));
  }
  if (!write_holder_pid(fd.get())) return fail(lock_os_error(path, "write", errno));
  return LockFile(std::move(fd), path);
}

}  // namespace dz
