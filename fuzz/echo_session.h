// The peer session the relay targets put behind the peer map: it sends
// back every frame its phone sends, until the phone's input ends or a send
// fails.
#pragma once

#include "e2ee_peer/peer_session_error.h"
#include "e2ee_peer/peer_transport.h"
#include "platform/result.h"
#include "platform/task.h"

namespace dz::fuzz {

Task<Result<void, PeerSessionError>> echo_session(PeerTransport& transport);

}  // namespace dz::fuzz
