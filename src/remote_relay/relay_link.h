// The relay link's two kinds, ws and wss, each in a file of its own
// (relay_link_ws.cc, relay_link_wss.cc): each instantiates Beast's WebSocket
// for its own stream type, which is most of what compiling the client costs.
//
// Internal to remote_relay.
#pragma once

#include <optional>
#include <string>

#include "platform/task.h"
#include "remote_relay/relay_connection_error.h"
#include "remote_relay/relay_endpoint.h"
#include "remote_relay/remote_relay.h"

namespace dz::remote_relay {

/// How a connection ended: nullopt is the relay closing in order.
using LinkEnd = std::optional<RelayConnectionError>;

/// One connection attempt. The references outlive the attempt (they belong
/// to the client's loop).
struct LinkRequest {
  relay::RelaySettings& settings;
  const RelayEndpoint& endpoint;
  std::string authorization;  // "Bearer <secret>"
  Executor peer_executor;
  const PeerSessionRunner& run_session;
  const RelayTimers& timers;
  const RelayLimits& limits;
};

/// Resolve, TCP and the WebSocket handshake, all under one deadline (the
/// connect timeout); then the link until it ends. Plain WebSocket.
Task<LinkEnd> run_ws_link(LinkRequest request);
/// The same over TLS, with the system's trusted roots and the endpoint's
/// host name checked against the relay's certificate.
Task<LinkEnd> run_wss_link(LinkRequest request);

}  // namespace dz::remote_relay
