/*
 * Chains the upgrade, the peer session and its closing log line for one local connection; this
 * coroutine holds both the application state and the transport, so the references lent to the
 * session stay valid until it has ended.
 */
#include "e2ee_peer/serve_local_session.h"

#include <utility>

#include "e2ee_peer/local_socket_transport.h"
#include "e2ee_peer/local_socket_upgrade.h"
#include "e2ee_peer/peer_session.h"
#include "platform/log.h"

namespace dz {

Task<void> serve_local_e2ee_session(SharedAppState state, std::unique_ptr<LocalSocketUpgrade> upgrade) {
  std::unique_ptr<LocalSocketTransport> transport = co_await accept_local_socket(std::move(upgrade));
  if (!transport) co_return;
  auto ended = co_await run_e2ee_peer_session(*state, *transport);
  if (!ended && !ended.error().before_authentication()) {
    log::warn(log::kE2eeApi, "E2EE session closed", {log::field("code", peer_session_error_code(ended.error()))});
  }
  // Dropping the transport closes the connection.
}

}  // namespace dz
