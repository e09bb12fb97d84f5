// run_e2ee_peer_session: the whole life of one phone's encrypted control
// channel over any transport (the local WebSocket, a relay peer): admission,
// then the loop. The caller logs an error, if any, and drops the transport.
#pragma once

#include "e2ee_peer/peer_session_error.h"
#include "e2ee_peer/peer_transport.h"
#include "platform/result.h"
#include "platform/task.h"
#include "services/app_state.h"

namespace dz {

/// Success for an orderly end: the phone closed, a refused credential was
/// answered and closed, the device was revoked or deleted. An error that
/// came before the phone's ticket or credential was accepted (marked
/// before_authentication()) has been counted into the unadmitted ends'
/// summary: callers log only the others, one line each. `state` is
/// borrowed: the caller keeps it until the session completes.
Task<Result<void, PeerSessionError>> run_e2ee_peer_session(const AppState& state, PeerTransport& transport);

}  // namespace dz
