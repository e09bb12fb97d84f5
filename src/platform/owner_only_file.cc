/*
 * Wraps POSIX file calls so that failures come back as a FileError with a code, the errno and the
 * step that failed. Reading and the metadata check share check_stat, so both apply the same rules
 * in the same order, one to an open descriptor and the other to a path. Tightening a tree first
 * creates the directory, then walks down through open descriptors. A durable replacement takes
 * several calls in order: create_new_file, a rename, then a flush of the directory.
 */
#include "platform/owner_only_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "platform/unique_fd.h"

namespace dz {
namespace {

// An errno without a code of its own, such as EACCES, becomes Io and stays readable in sys_errno.
FileError sys_error(const char* operation, int err) {
  FileErrc code = err == ENOENT ? FileErrc::NotFound : err == EEXIST ? FileErrc::Exists : FileErrc::Io;
  return FileError{code, err, operation};
}

// For refusals decided here and not by the system: errno 0 makes display leave out the operation
// and system text.
FileError check_error(FileErrc code) { return FileError{code, 0, "check"}; }

FileError owner_error(const struct stat& st) {
  FileError e = check_error(FileErrc::WrongOwner);
  e.owner = st.st_uid;
  // The mask drops the file type bits: 0100644 becomes 0644.
  e.mode = st.st_mode & 07777;
  return e;
}

std::string octal_mode(std::uint32_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// A link can show up here only when st came from lstat; read_checked_file learns of one from
// open's ELOOP.
Result<void, FileError> check_stat(const struct stat& st, const FileReadRules& rules) {
  if (S_ISLNK(st.st_mode)) return fail(check_error(FileErrc::SymbolicLink));
  if (S_ISDIR(st.st_mode)) return fail(check_error(FileErrc::Directory));
  if (!S_ISREG(st.st_mode)) return fail(check_error(FileErrc::NotRegular));
  if (rules.owner_only) {
    if (st.st_uid != ::geteuid()) return fail(owner_error(st));
    // 077 covers group and others: 0600 passes, while 0640 leaves 040 and is refused.
    if ((st.st_mode & 077) != 0) {
      FileError e = check_error(FileErrc::InsecurePermissions);
      e.owner = st.st_uid;
      e.mode = st.st_mode & 07777;
      return fail(std::move(e));
    }
  }
  // A size equal to max_size is still accepted.
  if (static_cast<std::uintmax_t>(st.st_size) > rules.max_size) return fail(check_error(FileErrc::TooLarge));
  return {};
}

// write may take fewer bytes than asked: if 4 of 10 go out, done is 4 and the next call starts
// there. An empty span succeeds without a call.
bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// A bare name such as "key" has an empty parent, which open would reject, so the current directory
// stands in for it.
std::filesystem::path parent_or_dot(const std::filesystem::path& p) {
  std::filesystem::path parent = p.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

}  // namespace

std::string FileError::display() const {
  std::string what;
  switch (code) {
    case FileErrc::NotFound: what = "no such file"; break;
    case FileErrc::Exists: what = "the file already exists"; break;
    case FileErrc::Io: what = "file system operation failed"; break;
    case FileErrc::SymbolicLink: what = "the path is a symbolic link"; break;
    case FileErrc::Directory: what = "the path is a directory"; break;
    case FileErrc::NotRegular: what = "the path is not a regular file"; break;
    case FileErrc::WrongOwner: what = "the file is not owned by the current user"; break;
    case FileErrc::InsecurePermissions: what = "the file is accessible to other users"; break;
    case FileErrc::TooLarge: what = "the file is too large"; break;
  }
  if (code == FileErrc::WrongOwner) what += " (owner uid " + std::to_string(owner) + ")";
  if (code == FileErrc::InsecurePermissions) what += " (mode " + octal_mode(mode) + ")";
  if (sys_errno != 0) what += std::string(" (") + operation + ": " + std::strerror(sys_errno) + ")";
  // A failed open of /a/b with path set reads "/a/b: no such file (open: No such file or
  // directory)".
  if (!path.empty()) what = path.string() + ": " + what;
  return what;
}

std::string FileError::debug() const {
  std::string name;
  switch (code) {
    case FileErrc::NotFound: name = "NotFound"; break;
    case FileErrc::Exists: name = "Exists"; break;
    case FileErrc::Io: name = "Io"; break;
    case FileErrc::SymbolicLink: name = "SymbolicLink"; break;
    case FileErrc::Directory: name = "Directory"; break;
    case FileErrc::NotRegular: name = "NotRegular"; break;
    case FileErrc::WrongOwner: name = "WrongOwner"; break;
    case FileErrc::InsecurePermissions: name = "InsecurePermissions"; break;
    case FileErrc::TooLarge: name = "TooLarge"; break;
  }
  return name + "(\"" + operation + "\", " + std::to_string(sys_errno) + ")";
}

// The answer holds only for the moment of the call; a later open may find something else at the
// path.
Result<void, FileError> check_file_metadata(const std::filesystem::path& path, const FileReadRules& rules) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(sys_error("lstat", errno));
  return check_stat(st, rules);
}

Result<std::vector<std::uint8_t>, FileError> read_checked_file(const std::filesystem::path& path,
                                                               const FileReadRules& rules) {
  // O_NONBLOCK keeps a FIFO planted at the path from stalling the open; the
  // type check below then refuses it.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    // O_NOFOLLOW concerns the last component only; links among the parent directories are still
    // followed.
    if (errno == ELOOP) return fail(check_error(FileErrc::SymbolicLink));
    return fail(sys_error("open", errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(sys_error("fstat", errno));
  if (auto checked = check_stat(st, rules); !checked) return std::move(checked).failure();

  // One byte more than allowed shows a file that grew since fstat.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(sys_error("read", errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // With max_size 10 and a file of 10 bytes at fstat, the buffer holds 11; one byte of growth
  // brings got to 11 and is refused.
  if (got > rules.max_size) return fail(check_error(FileErrc::TooLarge));
  // Cuts off the spare byte, and more if the file shrank, so only bytes actually read are
  // returned.
  bytes.resize(got);
  return bytes;
}

Result<bool, FileError> path_exists(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  // ENOTDIR, where an ancestor is a regular file, lands here too: it is reported as a failure, not
  // as absence.
  return fail(FileError{FileErrc::Io, errno, "lstat"});
}

// Recurses upwards until stat finds a directory, then creates on the way back: for a/b/c with only
// a present, b is made first, then c. EEXIST from mkdir is accepted because another process may
// create the directory after the stat.
Result<void, FileError> create_private_directories(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  // stat follows links, so a link to a directory counts as an existing directory.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(FileError{FileErrc::Io, ENOTDIR, "mkdir"});
  }
  if (errno != ENOENT) return fail(FileError{FileErrc::Io, errno, "stat"});
  std::filesystem::path parent = dir.parent_path();
  // The root is its own parent, so the comparison ends the recursion there.
  if (!parent.empty() && parent != dir) {
    if (auto made = create_private_directories(parent); !made) return made;
  }
  // umask can only take bits away from 0700, never add any.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(FileError{FileErrc::Io, errno, "mkdir"});
  return {};
}

namespace {

// Deeper than any tree this system makes; a deeper one is refused rather
// than walked without bound.
constexpr int kMaxTreeDepth = 32;

FileError at_path(FileError e, const std::filesystem::path& path) {
  e.path = path;
  return e;
}

// Takes group and others' access away from the open file or directory
// `fd`, refusing one of another owner.
Result<void, FileError> make_private(int fd, const std::filesystem::path& path, struct stat& st) {
  // st is also an output: the walk reads the opened object's type from it afterwards. Its mode is
  // the one before the fchmod.
  if (::fstat(fd, &st) != 0) return fail(at_path(sys_error("fstat", errno), path));
  if (st.st_uid != ::geteuid()) return fail(at_path(owner_error(st), path));
  // The owner's bits stay as they were: 0755 becomes 0700 and 0644 becomes 0600. Set-uid, set-gid
  // and sticky bits go as well whenever the mode is changed.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 0700) != 0) {
    return fail(at_path(FileError{FileErrc::Io, errno, "chmod"}, path));
  }
  return {};
}

// Walks one open directory depth first. Entries are looked up relative to dir_fd, so renaming an
// ancestor cannot redirect the walk; dir only names paths in errors. The first failure ends the
// whole walk and leaves the entries already tightened as they are.
Result<void, FileError> make_private_below(int dir_fd, const std::filesystem::path& dir, int depth) {
  // The top directory has depth 0, so one at depth 32 is still walked and one at 33 is refused.
  // Each level of nesting holds two more descriptors open, which the bound also limits.
  if (depth > kMaxTreeDepth) return fail(at_path(FileError{FileErrc::Io, ELOOP, "walk"}, dir));
  // fdopendir takes over the descriptor it is given; ours stays open.
  int listing_fd = ::dup(dir_fd);
  if (listing_fd < 0) return fail(at_path(FileError{FileErrc::Io, errno, "dup"}, dir));
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    // Saved before close can overwrite errno.
    int err = errno;
    ::close(listing_fd);
    return fail(at_path(FileError{FileErrc::Io, err, "opendir"}, dir));
  }
  // closedir also closes listing_fd, on each return below.
  std::unique_ptr<DIR, int (*)(DIR*)> closer(listing, ::closedir);
  for (;;) {
    // readdir returns null both at the end and on error, and leaves errno alone at the end, so
    // only a cleared errno tells them apart.
    errno = 0;
    struct dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      if (errno != 0) return fail(at_path(FileError{FileErrc::Io, errno, "readdir"}, dir));
      return {};
    }
    std::string_view name(entry->d_name);
    // Following ".." would lead the walk out of the tree, and "." would repeat this directory.
    if (name == "." || name == "..") continue;
    std::filesystem::path path = dir / name;
    struct stat st {};
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed meanwhile
      return fail(at_path(sys_error("lstat", errno), path));
    }
    // Filtered before the open, since opening a device can have effects of its own.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) continue;
    // O_NOFOLLOW: an entry swapped for a link since the lstat is not followed.
    int raw = ::openat(dir_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (raw < 0) {
      if (errno == ENOENT || errno == ELOOP) continue;
      return fail(at_path(sys_error("open", errno), path));
    }
    UniqueFd fd(raw);
    if (auto made = make_private(fd.get(), path, st); !made) return made;
    // st now comes from make_private's fstat, so this is the type of what was opened, even if the
    // entry was swapped after fstatat.
    if (S_ISDIR(st.st_mode)) {
      if (auto below = make_private_below(fd.get(), path, depth + 1); !below) return below;
    }
  }
}

}  // namespace

Result<void, FileError> make_private_tree(const std::filesystem::path& dir) {
  // The error names dir even when the failing step concerned one of its ancestors.
  if (auto made = create_private_directories(dir); !made) return fail(at_path(made.error(), dir));
  // The directory itself may be a link the user chose (a state directory on
  // another disk); what it leads to must be theirs all the same.
  int raw = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (raw < 0) return fail(at_path(sys_error("open directory", errno), dir));
  UniqueFd fd(raw);
  struct stat st {};
  if (auto made = make_private(fd.get(), dir, st); !made) return made;
  return make_private_below(fd.get(), dir, 0);
}

Result<void, FileError> create_new_file(const std::filesystem::path& path,
                                        std::initializer_list<std::span<const std::uint8_t>> parts) {
  // The mode is given at creation, so there is no moment at which group or others could open the
  // file.
  int raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (raw < 0) return fail(sys_error("create", errno));
  // Closes the file on the failure paths; on success release gives the descriptor up first, so it
  // is not closed twice.
  UniqueFd fd(raw);
  bool ok = true;
  int err = 0;
  for (std::span<const std::uint8_t> part : parts) {
    if (!write_all(fd.get(), part)) {
      ok = false;
      err = errno;
      break;
    }
  }
  // Later steps run only while ok holds, so err keeps the first cause and unlink cannot overwrite
  // it.
  if (ok && ::fsync(fd.get()) != 0) {
    ok = false;
    err = errno;
  }
  // close's own error is a write that did not reach the file.
  if (ok && ::close(fd.release()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(path.c_str());
    return fail(FileError{FileErrc::Io, err, "write"});
  }
  // The data is on disk, but the new name is durable only once the parent directory is flushed.
  return {};
}

// In the fallback both names exist between link and unlink, so a crash there leaves two names for
// the same file.
Result<void, FileError> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int err = errno;
  // Only these two errors lead to the fallback; EEXIST returns here as Exists.
  if (err != EINVAL && err != ENOSYS) return fail(sys_error("rename", err));
  // Some file systems (older overlayfs, NFS) lack the flag; link() refuses an
  // existing target just the same.
  if (::link(from.c_str(), to.c_str()) != 0) return fail(sys_error("link", errno));
  ::unlink(from.c_str());
  return {};
}

// Both paths must be on one file system; otherwise the system's EXDEV comes back as Io.
Result<void, FileError> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(sys_error("rename", errno));
  return {};
}

Result<void, FileError> link_file(const std::filesystem::path& existing, const std::filesystem::path& name) {
  if (::link(existing.c_str(), name.c_str()) != 0) return fail(sys_error("link", errno));
  return {};
}

// On a symbolic link this deletes the link, not its target.
Result<void, FileError> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return fail(sys_error("unlink", errno));
  return {};
}

// Needed after creating, renaming or deleting a name, because fsync on a file need not cover its
// directory entry.
Result<void, FileError> sync_directory(const std::filesystem::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail(sys_error("open directory", errno));
  if (::fsync(fd.get()) != 0) return fail(FileError{FileErrc::Io, errno, "fsync directory"});
  return {};
}

Result<void, FileError> flush_file_to_disk(const std::filesystem::path& path) {
  {
    // fsync through a read-only descriptor flushes the file all the same.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return fail(sys_error("open", errno));
    if (::fsync(fd.get()) != 0) return fail(FileError{FileErrc::Io, errno, "fsync"});
  }
  // The data goes first: in the other order a power loss could keep the name but lose the
  // contents. An error here leaves the data flushed and only the name in doubt.
  return sync_directory(parent_or_dot(path));
}

}  // namespace dz
