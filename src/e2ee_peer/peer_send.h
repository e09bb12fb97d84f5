// The senders of a peer session: every message to the phone is sealed and
// sent through send_control_message, one at a time and in call order,
// because sealing advances the session's nonce and frames must reach the
// transport in the order they were sealed.
#pragma once

#include <string_view>

#include "control/control_envelope.h"
#include "control/error_codes.h"
#include "e2ee_peer/peer_session_error.h"
#include "e2ee_peer/peer_transport.h"
#include "platform/result.h"
#include "platform/task.h"
#include "secure_channel/e2ee_session.h"

namespace dz {

/// Seals the envelope (SecureSession when it cannot be sealed, for example
/// a plaintext over MAX_E2EE_PLAINTEXT_BYTES) and sends it as one frame
/// (Transport on failure).
Task<Result<void, PeerSessionError>> send_control_message(PeerTransport& transport, E2eeSession& session,
                                                          control::ControlEnvelope envelope);

/// `error` {code, message} in a new envelope.
Task<Result<void, PeerSessionError>> send_peer_error(PeerTransport& transport, E2eeSession& session,
                                                     std::string_view code, std::string_view message);

/// `error` with the code's wire name and Chinese message.
Task<Result<void, PeerSessionError>> send_control_error(PeerTransport& transport, E2eeSession& session,
                                                        control::ControlErrorCode code);
Task<Result<void, PeerSessionError>> send_control_error(PeerTransport& transport, E2eeSession& session,
                                                        control::PeerErrorCode code);

/// `acknowledge` {message_id} in a new envelope.
Task<Result<void, PeerSessionError>> send_acknowledge(PeerTransport& transport, E2eeSession& session,
                                                      std::string_view message_id);

}  // namespace dz
