// Reply builders: the standard answers of the control plane, each wrapped
// in a fresh envelope (its own messageId and time) ready to be sealed.
#pragma once

#include <string>
#include <string_view>

#include "control/control_envelope.h"
#include "control/error_codes.h"

namespace dz::control {

/// `error` with the code's wire name and message: the wire form of every
/// refusal in the error table.
ControlEnvelope control_error_message(ControlErrorCode code);
ControlEnvelope control_error_message(PeerErrorCode code);

/// `acknowledge` naming the envelope being acknowledged (may be empty).
ControlEnvelope acknowledge_message(std::string_view message_id);

/// `command_accepted`: the desktop's command id and the operation ("start",
/// "resume", "stop", "open" or "prompt").
ControlEnvelope command_accepted_message(std::string command_id, std::string_view operation);

}  // namespace dz::control
