/*
 * Hashes a public key with BLAKE3 and writes the first 10 digest bytes as dashed upper-case
 * hexadecimal groups.
 */
#include "control/fingerprint.h"

#include "platform/blake3.h"

namespace dz::control {

std::string fingerprint_text(std::span<const std::uint8_t, kFingerprintBytes> bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(kFingerprintTextLength);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // A dash goes before bytes 2, 4, 6 and 8: 20 digits and 4 dashes make 24 characters.
    if (i > 0 && i % 2 == 0) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0F]);
  }
  return out;
}

std::string device_fingerprint(std::span<const std::uint8_t> public_key) {
  Blake3Digest digest = blake3_hash(public_key);
  return fingerprint_text(std::span<const std::uint8_t, kFingerprintBytes>(digest.data(), kFingerprintBytes));
}

}  // namespace dz::control
