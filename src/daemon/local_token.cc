#include "daemon/local_token.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "control/unicode_text.h"
#include "daemon/serve.h"

namespace dz {

namespace {
constexpr std::size_t kMaxTokenFileBytes = 512;

AnyError os_error(const char* what, int err) {
  return AnyError::message(std::string(what) + ": " + std::strerror(err) + " (os error " + std::to_string(err) + ")");
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}
}  // namespace

Result<Blake3Digest, AnyError> load_local_api_token_digest(const std::filesystem::path& path) {
  const AnyError not_small = AnyError::message("local API token file must be a small regular file");
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(os_error("could not read the local API token file", errno));
  if (S_ISLNK(st.st_mode) || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxTokenFileBytes)) {
    return fail(not_small);
  }
  // Open without following a link that may have replaced the file since the
  // check, and check again what was opened.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return fail(not_small);
    return fail(os_error("could not read the local API token file", errno));
  }
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) ||
      opened.st_size > static_cast<off_t>(kMaxTokenFileBytes)) {
    ::close(fd);
    return fail(not_small);
  }
  std::string text(kMaxTokenFileBytes + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return fail(os_error("could not read the local API token file", err));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got > kMaxTokenFileBytes) return fail(not_small);
  text.resize(got);
  if (!valid_utf8(text)) return fail(AnyError::message("stream did not contain valid UTF-8"));
  std::string_view trimmed = trim_unicode_white_space(text);
  if (trimmed.size() < 32 || trimmed.size() > 256 || !validate_local_api_token(trimmed)) {
    return fail(AnyError::message("local API token file is invalid"));
  }
  return blake3_hash(trimmed);
}

}  // namespace dz
