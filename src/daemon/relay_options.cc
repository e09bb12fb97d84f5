#include "daemon/relay_options.h"

#include <string>

#include "control/unicode_text.h"
#include "platform/small_file.h"
#include "secure_channel/base64url.h"
#include "secure_channel/protected_secret.h"
#include "secure_channel/secret_bytes.h"

namespace dz {

namespace {

using relay::RelayConfigError;
using K = RelayConfigError::Kind;

constexpr std::size_t kMaxSecretFileBytes = 1024;

// The plain secret file: a small regular file (never a link) of UTF-8 text.
// Whoever can read it can take over the relay route, and whoever can write
// it can point the daemon at a route of their own: like the local token
// file, it must belong to the user diverez runs as and be closed to group
// and others.
Result<std::string, RelayConfigError> read_plain_secret(const std::filesystem::path& path) {
  auto text = read_small_regular_file(path, kMaxSecretFileBytes, /*owner_only=*/true);
  if (!text) {
    const SmallFileError& e = text.error();
    if (e.kind == SmallFileError::Kind::WrongOwner || e.kind == SmallFileError::Kind::OpenToOthers) {
      return fail(RelayConfigError{K::SecretFileAccess, owner_only_refusal(e, "relay secret file", path)});
    }
    return fail(RelayConfigError{K::SecretFile});
  }
  if (!is_valid_utf8(*text)) {
    wipe_string(*text);
    return fail(RelayConfigError{K::SecretFile});
  }
  return std::move(*text);
}

}  // namespace

Result<std::shared_ptr<relay::RelaySettings>, RelayConfigError> load_relay_settings(const Serve& o) {
  const bool any = o.relay_url || o.relay_route_id || o.relay_secret_file || o.relay_secret_dpapi_file;
  if (!any) return std::shared_ptr<relay::RelaySettings>();
  const bool complete = o.relay_url && o.relay_route_id && (o.relay_secret_file.has_value() != o.relay_secret_dpapi_file.has_value());
  if (!complete) return fail(RelayConfigError{K::Incomplete});
  const std::string& route = *o.relay_route_id;
  if (route.size() < 8 || route.size() > 96 || has_non_base64url_byte(route)) {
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
    if (!is_valid_utf8(text)) {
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
