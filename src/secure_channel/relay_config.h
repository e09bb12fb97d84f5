// Relay configuration: the base URL and route secret rules, RelaySettings
// and RelayConfigError.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace dz::relay {

struct RelayConfigError {
  enum class Kind {
    TlsCryptoProvider,
    Incomplete,
    InvalidRoute,
    InvalidUrl,
    InsecureUrl,
    SecretFile,
    InvalidSecret,
    ProtectedSecret,
    /// The plain secret file belongs to another user or is open to group or
    /// others; `detail` is the refusal naming the file.
    SecretFileAccess,
  };
  Kind kind;
  std::string detail;

  std::string display() const;
  std::string debug() const;
  friend bool operator==(const RelayConfigError&, const RelayConfigError&) = default;
};

/// The relay settings shared by the relay client and the local API. Texts
/// never change after start-up; `connected` is written by the relay client.
class RelaySettings {
 public:
  RelaySettings(std::string url, std::string route_id, std::string secret)
      : url_(std::move(url)), route_id_(std::move(route_id)), secret_(std::move(secret)) {}
  /// The route secret is overwritten with zeros when the settings go.
  ~RelaySettings();
  RelaySettings(const RelaySettings&) = delete;
  RelaySettings& operator=(const RelaySettings&) = delete;

  const std::string& url() const { return url_; }
  const std::string& route_id() const { return route_id_; }
  const std::string& secret() const { return secret_; }
  bool connected() const { return connected_.load(std::memory_order_relaxed); }
  void set_connected(bool v) { connected_.store(v, std::memory_order_relaxed); }

  /// "<url>/v1/relay/desktop?routeId=<route id>"
  std::string desktop_endpoint() const { return url_ + "/v1/relay/desktop?routeId=" + route_id_; }
  /// "<url>/v1/relay/phone"
  std::string phone_endpoint() const { return url_ + "/v1/relay/phone"; }

 private:
  std::string url_;
  std::string route_id_;
  std::string secret_;
  std::atomic<bool> connected_{false};
};

/// Accepts wss:// for any host and ws:// for a loopback host; trailing "/"
/// removed; no query, no path other than "/".
Result<std::string, RelayConfigError> validate_relay_url(std::string_view text);
bool is_loopback_relay_host(std::string_view host);
/// 32 to 256 characters of A-Z a-z 0-9 "-" "." "_" "~".
Result<std::string, RelayConfigError> validate_relay_route_secret(std::string text);

}  // namespace dz::relay
