/*
 * Seals a control message into one frame and hands it to the transport; the remaining senders
 * build an envelope and pass it on. That leaves one place where a sealing or sending failure
 * becomes a PeerSessionError. The transport and the session are held by reference across the
 * suspension, so the caller keeps both alive until the returned task completes.
 */
#include "e2ee_peer/peer_send.h"

#include <string>
#include <utility>
#include <vector>

#include "control/reply.h"

namespace dz {

Task<Result<void, PeerSessionError>> send_control_message(PeerTransport& transport, E2eeSession& session,
                                                          control::ControlEnvelope envelope) {
  Result<std::vector<std::uint8_t>, HandshakeError> sealed = seal_control_envelope(session, envelope);
  // Returning here leaves the transport untouched, so an envelope that cannot be sealed puts no
  // frame on the wire.
  if (!sealed) co_return fail(PeerSessionError::secure_session(sealed.error()));
  std::vector<std::uint8_t> frame = std::move(sealed).value();
  Result<void, PeerTransportError> sent = co_await transport.send_frame(std::move(frame));
  if (!sent) co_return fail(PeerSessionError::transport(sent.error()));
  co_return Result<void, PeerSessionError>{};
}

Task<Result<void, PeerSessionError>> send_peer_error(PeerTransport& transport, E2eeSession& session,
                                                     std::string_view code, std::string_view message) {
  // The views are copied into strings the envelope owns before the first suspension, so the text
  // they point to must last until the body runs but not through the send.
  control::ControlEnvelope envelope =
      control::new_control_envelope(control::Error{std::string(code), std::string(message)});
  co_return co_await send_control_message(transport, session, std::move(envelope));
}

Task<Result<void, PeerSessionError>> send_control_error(PeerTransport& transport, E2eeSession& session,
                                                        control::ControlErrorCode code) {
  control::ControlEnvelope envelope = control::control_error_message(code);
  co_return co_await send_control_message(transport, session, std::move(envelope));
}

Task<Result<void, PeerSessionError>> send_control_error(PeerTransport& transport, E2eeSession& session,
                                                        control::PeerErrorCode code) {
  control::ControlEnvelope envelope = control::control_error_message(code);
  co_return co_await send_control_message(transport, session, std::move(envelope));
}

Task<Result<void, PeerSessionError>> send_acknowledge(PeerTransport& transport, E2eeSession& session,
                                                      std::string_view message_id) {
  control::ControlEnvelope envelope = control::acknowledge_message(message_id);
  co_return co_await send_control_message(transport, session, std::move(envelope));
}

}  // namespace dz
