/*
 * Wraps error codes, message ids and command ids in control envelopes, copying each borrowed text
 * into a body that owns it before new_control_envelope takes over.
 */
#include "control/reply.h"

#include <utility>

namespace dz::control {

ControlEnvelope control_error_message(ControlErrorCode code) {
  return new_control_envelope(Error{std::string(control_error_code_name(code)),
                                    std::string(control_error_code_message(code))});
}

ControlEnvelope control_error_message(PeerErrorCode code) {
  return new_control_envelope(
      Error{std::string(peer_error_code_name(code)), std::string(peer_error_code_message(code))});
}

ControlEnvelope acknowledge_message(std::string_view message_id) {
  return new_control_envelope(Acknowledge{std::string(message_id)});
}

// The id is moved into the body; the operation is copied, so its view need only last for the call.
ControlEnvelope command_accepted_message(std::string command_id, std::string_view operation) {
  return new_control_envelope(CommandAccepted{std::move(command_id), std::string(operation)});
}

}  // namespace dz::control
