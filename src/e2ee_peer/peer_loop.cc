#include "e2ee_peer/peer_loop.h"

namespace dz {

Task<Result<void, PeerSessionError>> run_peer_loop(PeerTransport& transport, AdmittedPeer admitted) {
  (void)transport;
  (void)admitted;
  co_return Result<void, PeerSessionError>{};
}

}  // namespace dz
