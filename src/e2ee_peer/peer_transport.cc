#include "e2ee_peer/peer_transport.h"

namespace dz {

std::string_view peer_transport_error_code(PeerTransportError error) {
  switch (error) {
    case PeerTransportError::BinaryFramesRequired: return "binary_frames_required";
    case PeerTransportError::Closed: return "connection_closed";
    case PeerTransportError::Failed: return "peer_transport_failed";
  }
  return "peer_transport_failed";
}

}  // namespace dz
