// The 6-digit code the two ends of a pairing can compare. (Key
// fingerprints are control/fingerprint.h.)
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace dz {

/// Six decimal digits both ends of a pairing compute alike: the two keys
/// are put in a fixed order (byte order, shorter first on a common prefix),
/// hashed with BLAKE3 after the domain text "tavrin-e2ee-sas-v1", and the
/// first four bytes big-endian, modulo 1,000,000, are written zero-padded.
std::string pairing_verification_code(std::span<const std::uint8_t> key_a,
                                      std::span<const std::uint8_t> key_b);

}  // namespace dz
