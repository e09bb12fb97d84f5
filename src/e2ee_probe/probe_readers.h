// Readers of the two answers the self-test parses: the pairing offer and
// the identity rotation. They check shape and types only (object or array
// form, unknown keys skipped, duplicates and missing members refused,
// exact integer ranges, nothing after the value); what the values mean is
// judged by the scenario.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "control/json.h"

namespace dz::probe {

struct PairingOffer {
  std::string protocol;
  std::string relay_url;
  std::string route_id;
  std::string one_time_ticket;  // a secret: never printed
  std::int64_t expires_at_ms = 0;
  std::string desktop_static_key;
  std::string desktop_fingerprint;
};

struct PairingResponse {
  PairingOffer offer;
  std::string identity_persistence;
};

struct RotationResponse {
  std::string fingerprint;
  std::uint64_t invalidated_tickets = 0;
  std::uint64_t invalidated_resume_credentials = 0;
};

/// One PairingOffer record at the reader's position.
json::ReadResult<PairingOffer> deserialize_pairing_offer(json::Reader& r);
/// The whole body of POST /v1/e2ee/pairing-offer.
json::ReadResult<PairingResponse> read_pairing_response(std::span<const std::uint8_t> body);
/// The whole body of POST /api/security/rotate.
json::ReadResult<RotationResponse> read_rotation_response(std::span<const std::uint8_t> body);

}  // namespace dz::probe
