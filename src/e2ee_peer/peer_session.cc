#include "e2ee_peer/peer_session.h"

#include <optional>
#include <utility>

#include "e2ee_peer/peer_admission.h"
#include "e2ee_peer/peer_loop.h"
#include "e2ee_peer/peer_session_limits.h"

namespace dz {

Task<Result<void, PeerSessionError>> run_e2ee_peer_session(const AppState& state, PeerTransport& transport) {
  std::shared_ptr<PeerSessionLimits> limits = state.peer_limits;
  auto admitted = co_await admit_peer(state, transport);
  if (!admitted) {
    // An end that anyone can cause is counted into the summary, and the
    // caller leaves it out of its own log; the others (a store that failed,
    // a credential that could not be issued, the handshake's computation
    // job that failed, a phone gone after it was accepted) are the
    // caller's to log, one line each.
    if (admitted.error().before_authentication()) limits->unadmitted.count(peer_session_error_code(admitted.error()));
    co_return std::move(admitted).failure();
  }
  if (!admitted->has_value()) co_return Result<void, PeerSessionError>{};
  AdmittedPeer peer = std::move(**admitted);
  co_return co_await run_peer_loop(transport, std::move(peer));
}

}  // namespace dz
