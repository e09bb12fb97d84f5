// The completion of a peer session's in-flight operation: authorise the
// device again (a device revoked, deleted or unreadable meanwhile gets the
// refusal instead of the result), turn the outcome into messages for the
// phone, hand a parked terminal subscription back to the session slot, and
// start the one follow-up there is (a checked prompt's delivery).
#pragma once

#include <optional>

#include "e2ee_peer/peer_context.h"
#include "e2ee_peer/peer_records.h"
#include "e2ee_peer/peer_session_error.h"
#include "platform/result.h"
#include "platform/task.h"

namespace dz {

/// Runs in the session's loop between two waits. A send failure or an
/// unencodable reply ends the session; refusals are replies.
Task<Result<std::optional<PeerOperation>, PeerSessionError>> finish_peer_operation(PeerContext ctx,
                                                                                   PeerOperationOutcome outcome);

}  // namespace dz
