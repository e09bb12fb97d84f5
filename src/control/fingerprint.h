// The text form of a device fingerprint: the first 10 bytes of the BLAKE3
// digest of a public key, as 5 groups of 4 upper-case hexadecimal digits
// joined by "-" ("0A1B-2C3D-4E5F-6071-8293", always 24 characters). The
// desktop shows it to its owner and stores it with the device record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace dz::control {

inline constexpr std::size_t kFingerprintBytes = 10;
inline constexpr std::size_t kFingerprintTextLength = 24;

/// Writes 10 bytes in the fingerprint's text form.
std::string fingerprint_text(std::span<const std::uint8_t, kFingerprintBytes> bytes);

/// The fingerprint text of a public key (bytes). Never fails.
std::string device_fingerprint(std::span<const std::uint8_t> public_key);

}  // namespace dz::control
