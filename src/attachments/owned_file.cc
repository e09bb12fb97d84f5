#include "attachments/owned_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

namespace dz::attachments {

OwnedFile::~OwnedFile() { remove(); }

OwnedFile::OwnedFile(OwnedFile&& other) noexcept
    : path_(std::exchange(other.path_, {})), fd_(std::exchange(other.fd_, -1)) {}

OwnedFile& OwnedFile::operator=(OwnedFile&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

OwnedFile OwnedFile::create_exclusive(const std::filesystem::path& path) {
  OwnedFile f;
  // O_EXCL also refuses a symbolic link at the path, dangling or not, so a
  // planted link can never redirect an upload's bytes.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return f;
  f.path_ = path;
  f.fd_ = fd;
  return f;
}

bool OwnedFile::write_all_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  if (fd_ < 0) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A full disk or an I/O error may strike after part of the chunk
      // landed. Left there, those bytes would sit beyond what the store
      // counts as received.
      while (::ftruncate(fd_, static_cast<off_t>(offset)) != 0 && errno == EINTR) {
      }
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool OwnedFile::sync_data() {
  if (fd_ < 0) return false;
  int rc;
  do {
    rc = ::fdatasync(fd_);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

void OwnedFile::close_handle() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool OwnedFile::rename_to(const std::filesystem::path& to) {
  if (path_.empty()) return false;
  if (::rename(path_.c_str(), to.c_str()) != 0) return false;
  path_ = to;
  return true;
}

void OwnedFile::remove() {
  close_handle();
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

}  // namespace dz::attachments
