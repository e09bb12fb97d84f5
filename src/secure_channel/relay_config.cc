#include "secure_channel/relay_config.h"

#include "platform/any_error.h"
#include "secure_channel/secret_bytes.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <arpa/inet.h>

namespace dz::relay {

std::string RelayConfigError::display() const {
  switch (kind) {
    case Kind::TlsCryptoProvider: return "TLS cryptography provider could not be initialized";
    case Kind::Incomplete:
      return "relay URL and route ID require exactly one plaintext or current-user protected secret file";
    case Kind::InvalidRoute: return "relay route ID is invalid";
    case Kind::InvalidUrl: return "relay URL is invalid";
    case Kind::InsecureUrl: return "plain ws:// is allowed only for loopback integration tests";
    case Kind::SecretFile: return "relay secret file must be a small regular file";
    case Kind::InvalidSecret: return "relay route secret is invalid";
    case Kind::ProtectedSecret: return "current-user protected relay route secret could not be opened";
    case Kind::SecretFileAccess: return detail;
  }
  return {};
}

std::string RelayConfigError::debug() const {
  switch (kind) {
    case Kind::TlsCryptoProvider: return "TlsCryptoProvider";
    case Kind::Incomplete: return "Incomplete";
    case Kind::InvalidRoute: return "InvalidRoute";
    case Kind::InvalidUrl: return "InvalidUrl";
    case Kind::InsecureUrl: return "InsecureUrl";
    case Kind::SecretFile: return "SecretFile";
    case Kind::InvalidSecret: return "InvalidSecret";
    case Kind::ProtectedSecret: return "ProtectedSecret";
    // Reported as the local token file's refusal is: the text itself.
    case Kind::SecretFileAccess: return dz::debug_quote(detail);
  }
  return {};
}

RelaySettings::~RelaySettings() { dz::wipe_string(secret_); }

bool is_loopback_relay_host(std::string_view host) {
  if (host.size() == 9) {
    bool match = true;
    for (std::size_t i = 0; i < 9; ++i) {
      char c = host[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != "localhost"[i]) match = false;
    }
    if (match) return true;
  }
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string h(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') {
    h = h.substr(1, h.size() - 2);
    unsigned char v6[16];
    if (inet_pton(AF_INET6, h.c_str(), v6) != 1) return false;
    for (int i = 0; i < 15; ++i) {
      if (v6[i] != 0) return false;
    }
    return v6[15] == 1;
  }
  unsigned char v4[4];
  if (inet_pton(AF_INET, h.c_str(), v4) == 1) return v4[0] == 127;
  unsigned char v6[16];
  if (inet_pton(AF_INET6, h.c_str(), v6) == 1) {
    for (int i = 0; i < 15; ++i) {
      if (v6[i] != 0) return false;
    }
    return v6[15] == 1;
  }
  return false;
}

Result<std::string, RelayConfigError> validate_relay_url(std::string_view text) {
  using K = RelayConfigError::Kind;
  std::string_view trimmed = text;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  auto parsed = boost::urls::parse_uri(trimmed);
  if (!parsed) return fail(RelayConfigError{K::InvalidUrl});
  boost::urls::url_view u = *parsed;
  if (!u.has_scheme() || !u.has_authority() || u.encoded_host_and_port().empty() || u.has_query()) {
    return fail(RelayConfigError{K::InvalidUrl});
  }
  std::string_view path = u.encoded_path();
  if (!path.empty() && path != "/") return fail(RelayConfigError{K::InvalidUrl});
  std::string_view scheme = u.scheme();
  if (scheme == "wss") return std::string(trimmed);
  if (scheme == "ws") {
    std::string_view host = u.encoded_host_address();
    // encoded_host_address drops the brackets of an IPv6 literal, so they are put back to select
    // the IPv6-only branch of the check.
    if (u.host_type() == boost::urls::host_type::ipv6) {
      std::string bracketed = "[" + std::string(host) + "]";
      if (is_loopback_relay_host(bracketed)) return std::string(trimmed);
    } else if (is_loopback_relay_host(host)) {
      return std::string(trimmed);
    }
  }
  return fail(RelayConfigError{K::InsecureUrl});
}

Result<std::string, RelayConfigError> validate_relay_route_secret(std::string text) {
  bool ok = text.size() >= 32 && text.size() <= 256;
  for (char c : text) {
    bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                   c == '.' || c == '_' || c == '~';
    if (!allowed) ok = false;
  }
  if (!ok) {
    // A refused text may still be close to a real secret, so this copy is wiped before its memory
    // is released.
    dz::wipe_string(text);
    return fail(RelayConfigError{RelayConfigError::Kind::InvalidSecret});
  }
  return text;
}

}  // namespace dz::relay
