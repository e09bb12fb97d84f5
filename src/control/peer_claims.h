// PeerDeviceClaim: the identity a connected phone claims after the
// handshake, and the shape check the control plane runs before it looks the
// device up. Whether the claim matches a stored device is the device
// authorisation's business, not this check's.
#pragma once

#include <string>

#include "control/error_codes.h"
#include "platform/result.h"

namespace dz::control {

struct PeerDeviceClaim {
  std::string device_name;        // as the phone named itself
  std::string public_key_base64;  // the phone's static public key
  std::string fingerprint;        // device_fingerprint() of that key
};

/// Succeeds when the name is not blank (Unicode white space trimmed), the
/// key text has at least 32 bytes and the fingerprint is not empty;
/// otherwise ControlErrorCode::InvalidPeer.
Result<void, ControlErrorCode> validate_peer_device_claim(const PeerDeviceClaim& claim);

}  // namespace dz::control
