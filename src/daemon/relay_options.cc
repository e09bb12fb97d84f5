#include "daemon/relay_options.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "control/unicode_text.h"
#include "secure_channel/protected_secret.h"
#include "secure_channel/secret_bytes.h"

namespace dz {

namespace {

using relay::RelayConfigError;
using K = RelayConfigError::Kind;

constexpr std::size_t kMaxSecretFileBytes = 1024;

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

// The plain secret file: a small regular file (never a link) of UTF-8 text.
Result<std::string, RelayConfigError> read_plain_secret(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || !S_ISREG(st.st_mode) ||
      st.st_size > static_cast<off_t>(kMaxSecretFileBytes)) {
    return fail(RelayConfigError{K::SecretFile});
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(RelayConfigError{K::SecretFile});
  std::string text(kMaxSecretFileBytes + 1, '\0');
  std::size_t got = 0;
  bool failed = false;
  while (got < text.size()) {
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = true;
      break;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (failed || got > kMaxSecretFileBytes || !valid_utf8(std::string_view(text.data(), got))) {
    wipe_string(text);
    return fail(RelayConfigError{K::SecretFile});
  }
  text.resize(got);
  return text;
}

}  // namespace

Result<std::shared_ptr<relay::RelaySettings>, RelayConfigError> load_relay_settings(const Serve& o) {
  const bool any = o.relay_url || o.relay_route_id || o.relay_secret_file || o.relay_secret_dpapi_file;
  if (!any) return std::shared_ptr<relay::RelaySettings>();
  const bool complete = o.relay_url && o.relay_route_id && (o.relay_secret_file.has_value() != o.relay_secret_dpapi_file.has_value());
  if (!complete) return fail(RelayConfigError{K::Incomplete});
  const std::string& route = *o.relay_route_id;
  if (route.size() < 8 || route.size() > 96 || relay::has_non_base64url_byte(route)) {
    return fail(RelayConfigError{K::InvalidRoute});
  }
  auto url = relay::validate_relay_url(*o.relay_url);
  if (!url) return std::move(url).failure();
  std::string secret;
  if (o.relay_secret_file) {
    auto text = read_plain_secret(*o.relay_secret_file);
    if (!text) return std::move(text).failure();
    std::string trimmed(trim_unicode_white_space(*text));
    wipe_string(*text);
    auto accepted = relay::validate_relay_route_secret(std::move(trimmed));
    if (!accepted) return std::move(accepted).failure();
    secret = std::move(*accepted);
  } else {
    const std::filesystem::path& path = *o.relay_secret_dpapi_file;
    auto bytes = load_protected_secret(path, relay_secret_kind_for(path));
    if (!bytes) return fail(RelayConfigError{K::ProtectedSecret});
    std::string text(bytes->begin(), bytes->end());
    drop_secret_bytes(*bytes);
    if (!valid_utf8(text)) {
      wipe_string(text);
      return fail(RelayConfigError{K::ProtectedSecret});
    }
    auto accepted = relay::validate_relay_route_secret(std::move(text));
    if (!accepted) return std::move(accepted).failure();
    secret = std::move(*accepted);
  }
  return std::make_shared<relay::RelaySettings>(std::move(*url), route, std::move(secret));
}

}  // namespace dz
