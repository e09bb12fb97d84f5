// ControlEnvelope: the one JSON document of every encrypted control message,
// and the framing of its ControlMessage body as {"type":..., "data":...}.
//
// The writer's output is byte-exact (size budgets count these bytes). The
// reader is strict: repeated keys fail even when equal, unknown keys are
// skipped, the array forms are accepted, only whitespace may follow.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "control/json.h"
#include "control/messages.h"
#include "platform/result.h"

namespace dz::control {

inline constexpr std::string_view E2EE_PROTOCOL = "tavrin-e2ee/1";

struct ControlEnvelope {
  std::string protocol;
  std::string message_id;
  std::int64_t sent_at_ms = 0;
  ControlMessage body;
};

/// Failure of the writer. Envelopes made of our own types never produce one;
/// it exists so that callers keep a path for it.
struct EnvelopeWriteError {
  std::string display() const { return "control envelope could not be written"; }
  std::string debug() const { return "EnvelopeWriteError"; }
};

/// Wraps `body` with the protocol text, a fresh UUID v4 and the current time.
ControlEnvelope new_control_envelope(ControlMessage body);

/// Appends the envelope's compact JSON to `out`.
Result<void, EnvelopeWriteError> write_control_envelope_json(const ControlEnvelope& envelope, std::string& out);

/// Reads one envelope from a complete input (one decrypted channel message).
json::ReadResult<ControlEnvelope> parse_control_envelope(std::string_view input);

void write_control_message_json(const ControlMessage& message, json::Writer& w);
json::ReadResult<ControlMessage> read_control_message_json(json::Reader& r);

}  // namespace dz::control
