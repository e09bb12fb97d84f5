/*
 * Screens a claimed identity for missing or too short text, stopping at the first failed test.
 */
#include "control/peer_claims.h"

#include "control/unicode_text.h"

namespace dz::control {

Result<void, ControlErrorCode> validate_peer_device_claim(const PeerDeviceClaim& claim) {
  if (trim_unicode_white_space(claim.device_name).empty()) return fail(ControlErrorCode::InvalidPeer);
  // Counts encoded text: 32 base64 characters hold 24 bytes.
  if (claim.public_key_base64.size() < 32) return fail(ControlErrorCode::InvalidPeer);
  if (claim.fingerprint.empty()) return fail(ControlErrorCode::InvalidPeer);
  return {};
}

}  // namespace dz::control
