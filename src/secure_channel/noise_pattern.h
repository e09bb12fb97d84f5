// Noise handshake patterns as token lists (Noise rev. 34, section 7), and
// the protocol names of the one cipher suite we implement.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace dz::noise {

enum class Token : std::uint8_t { E, S, EE, ES, SE, SS };

struct HandshakePattern {
  std::string_view name;  // "XX"
  /// Pre-message keys: only E and S may appear.
  std::span<const Token> initiator_premessage;
  std::span<const Token> responder_premessage;
  /// Message patterns in order; even indices are sent by the initiator.
  std::span<const std::span<const Token>> messages;
};

const HandshakePattern& pattern_xx();
const HandshakePattern& pattern_nn();
const HandshakePattern& pattern_nk();

/// The one DH/cipher/hash choice we implement.
inline constexpr std::string_view kCipherSuite = "25519_ChaChaPoly_BLAKE2s";

/// "Noise_" + pattern name + "_" + kCipherSuite.
std::string protocol_name(const HandshakePattern& pattern);

/// The pattern of a full protocol name such as
/// "Noise_XX_25519_ChaChaPoly_BLAKE2s"; nullptr for an unsupported pattern,
/// another cipher suite, or modifiers such as psk.
const HandshakePattern* find_protocol(std::string_view protocol_name);

}  // namespace dz::noise
