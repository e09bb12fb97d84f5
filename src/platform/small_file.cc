/*
 * Two readers of untrusted file state meet here: a bounded whole-file read, and an owner-and-mode
 * check that works on stat data alone, so it also serves a descriptor opened elsewhere. The read
 * looks at the name first, then opens it and repeats the checks on the descriptor, whose answer
 * counts because a name can be replaced in between. Failures come back as a SmallFileError, which
 * is turned into text only when asked.
 */
#include "platform/small_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace dz {

std::string SmallFileError::display() const {
  if (kind == Kind::NotSmallRegular) return "not a small regular file";
  if (kind == Kind::WrongOwner) return "owned by another user (uid " + std::to_string(owner) + ")";
  if (kind == Kind::OpenToOthers) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", mode & 07777);
    return std::string("mode ") + text + " lets group or others read or write it";
  }
  return std::string(std::strerror(os_error)) + " (os error " + std::to_string(os_error) + ")";
}

// Every kind except WrongOwner gets the permissions wording, so an Os or NotSmallRegular error
// would be reported with a meaningless mode; use display() for those.
std::string owner_only_refusal(const SmallFileError& e, std::string_view what, const std::filesystem::path& path) {
  if (e.kind == SmallFileError::Kind::WrongOwner) {
    return std::string(what) + " " + path.string() + " is owned by another user (uid " + std::to_string(e.owner) +
           "); it must belong to the user diverez runs as";
  }
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", e.mode & 07777);
  return "permissions " + std::string(mode) + " for " + std::string(what) + " " + path.string() +
         " are too open: it must not be readable or writable by group or others (chmod 600)";
}

std::optional<SmallFileError> refuse_unless_owner_only(const struct stat& opened) {
  using K = SmallFileError::Kind;
  if (!S_ISREG(opened.st_mode)) return SmallFileError{K::NotSmallRegular, 0};
  if (opened.st_uid != ::geteuid()) return SmallFileError{K::WrongOwner, 0, opened.st_uid, opened.st_mode & 07777u};
  // 066 covers read and write for group and others but not execute: 0600 and 0711 pass, while 0640
  // leaves 040 and is refused.
  if ((opened.st_mode & 066) != 0) return SmallFileError{K::OpenToOthers, 0, opened.st_uid, opened.st_mode & 07777u};
  return std::nullopt;
}

Result<std::string, SmallFileError> read_small_regular_file(const std::filesystem::path& path,
                                                             std::size_t max_bytes, bool owner_only) {
  using K = SmallFileError::Kind;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(SmallFileError{K::Os, errno});
  // The cast makes a negative size huge, so it fails the limit as well.
  if (S_ISLNK(st.st_mode) || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    return fail(SmallFileError{K::NotSmallRegular, 0});
  }
  // The name may have been replaced by a link since the check: open without
  // following one and check what was opened.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ELOOP) return fail(SmallFileError{K::NotSmallRegular, 0});
    return fail(SmallFileError{K::Os, errno});
  }
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) ||
      static_cast<std::uint64_t>(opened.st_size) > max_bytes) {
    ::close(fd);
    return fail(SmallFileError{K::NotSmallRegular, 0});
  }
  // Checked on the descriptor and before any byte is read, so a refused file's content never
  // enters memory.
  if (owner_only) {
    if (std::optional<SmallFileError> refused = refuse_unless_owner_only(opened)) {
      ::close(fd);
      return fail(std::move(*refused));
    }
  }
  // One byte beyond the limit is what reveals growth: with a limit of 64, reading 64 bytes passes
  // and reading a 65th is refused, without reading further.
  std::string text(max_bytes + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close may overwrite errno.
      int err = errno;
      ::close(fd);
      return fail(SmallFileError{K::Os, err});
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // A file that grew past the limit after the check is refused the same way.
  if (got > max_bytes) return fail(SmallFileError{K::NotSmallRegular, 0});
  text.resize(got);
  return text;
}

}  // namespace dz
