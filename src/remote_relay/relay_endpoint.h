// RelayEndpoint: where and how the desktop's link to the relay connects,
// taken from the settings' URL and route id.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"
#include "remote_relay/relay_connection_error.h"

namespace dz::remote_relay {

struct RelayEndpoint {
  bool tls = false;          // "wss"
  std::string host;          // for the resolver and TLS name checks: no brackets
  std::string port;          // explicit, or 443 / 80
  std::string host_header;   // host and port as written in the URL
  std::string target;        // "/v1/relay/desktop?routeId=<route id>"
};

/// `desktop_url` is "<relay URL>/v1/relay/desktop?routeId=<route id>".
/// InvalidEndpoint when it does not parse as a ws or wss URL with a host.
Result<RelayEndpoint, RelayConnectionError> parse_relay_endpoint(std::string_view desktop_url);

/// "Bearer <secret>", or InvalidSecret when that is no valid HTTP header
/// value (control characters, bytes outside ASCII).
Result<std::string, RelayConnectionError> relay_authorization(std::string_view secret);

}  // namespace dz::remote_relay
