/*
 * Turns a link error into the fixed text that the client logs in its code field.
 */
#include "remote_relay/relay_connection_error.h"

namespace dz::remote_relay {

std::string_view relay_connection_error_code(RelayConnectionError error) {
  switch (error) {
    case RelayConnectionError::InvalidEndpoint:
      return "invalid_endpoint";
    case RelayConnectionError::InvalidSecret:
      return "invalid_secret";
    case RelayConnectionError::ConnectFailed:
      return "connect_failed";
    case RelayConnectionError::ConnectTimeout:
      return "connect_timeout";
    case RelayConnectionError::TransportFailed:
      return "transport_failed";
    case RelayConnectionError::TransportTimeout:
      return "transport_timeout";
    case RelayConnectionError::InvalidFrame:
      return "invalid_frame";
    case RelayConnectionError::IdleTimeout:
      return "idle_timeout";
  }
  // The switch has no default, so compilers that check enum switches can report an unhandled
  // enumerator; a value outside the enum ends up here.
  return "invalid_frame";
}

}  // namespace dz::remote_relay
