#include "e2ee_peer/peer_session.h"

#include <optional>
#include <utility>

#include "e2ee_peer/peer_admission.h"
#include "e2ee_peer/peer_loop.h"

namespace dz {

Task<Result<void, PeerSessionError>> run_e2ee_peer_session(AppState state, PeerTransport& transport) {
  auto admitted = co_await admit_peer(std::move(state), transport);
  if (!admitted) co_return std::move(admitted).failure();
  if (!admitted->has_value()) co_return Result<void, PeerSessionError>{};
  AdmittedPeer peer = std::move(**admitted);
  co_return co_await run_peer_loop(transport, std::move(peer));
}

}  // namespace dz
