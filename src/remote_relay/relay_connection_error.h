// RelayConnectionError: why an attempt to reach the relay, or a live link
// to it, ended. Logged by its code; the client reconnects after every one.
#pragma once

#include <cstdint>
#include <string_view>

namespace dz::remote_relay {

enum class RelayConnectionError : std::uint8_t {
  InvalidEndpoint,   // "invalid_endpoint": the desktop URL is not a WebSocket request
  InvalidSecret,     // "invalid_secret": "Bearer <secret>" is not a header value
  ConnectFailed,     // "connect_failed": TCP, TLS or the WebSocket handshake failed
  ConnectTimeout,    // "connect_timeout": the 15 s connect deadline passed
  TransportFailed,   // "transport_failed": a read or a write failed
  TransportTimeout,  // "transport_timeout": a write missed its 15 s deadline
  InvalidFrame,      // "invalid_frame": text, or a binary message that is no relay frame
  IdleTimeout,       // "idle_timeout": nothing received for more than 90 s
};

/// The snake_case code above.
std::string_view relay_connection_error_code(RelayConnectionError error);

}  // namespace dz::remote_relay
