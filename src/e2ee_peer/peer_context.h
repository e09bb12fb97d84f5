// PeerContext: what a peer session lends to the parts it calls for one
// request or one completion: its transport and encrypted session (for the
// senders), the phone's PairedPeer, the shared state, the session's
// attachment scope and its terminal subscription slot.
//
// Lent, never kept: every member refers to the session loop's own state and
// is valid only for the duration of the call. Used on the session's strand.
#pragma once

#include <optional>
#include <string>

#include "e2ee_peer/peer_records.h"
#include "e2ee_peer/peer_session_error.h"
#include "e2ee_peer/peer_transport.h"
#include "platform/result.h"
#include "secure_channel/e2ee_session.h"
#include "secure_channel/pairing.h"
#include "services/app_state.h"

namespace dz {

struct PeerContext {
  PeerTransport& transport;
  E2eeSession& session;
  const PairedPeer& peer;
  const AppState& app;
  const std::string& peer_scope;
  TerminalSlot& slot;
};

/// What a request's handler gives back: the operation it put in flight, if
/// any, or the failure that ends the session.
using PeerHandled = Result<std::optional<PeerOperation>, PeerSessionError>;

inline PeerHandled nothing_started() { return std::optional<PeerOperation>(); }

}  // namespace dz
