// StaticKeypair: an X25519 static key pair (the desktop identity, or a
// phone's key in the self-tests).
//
// The private key is parsed once into the crypto library and shared by
// copies of the pair, so each handshake reuses it without parsing again;
// the library wipes the scalar when the last copy goes. Immutable, and safe
// to use from several threads.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "platform/result.h"
#include "secure_channel/e2ee_error.h"
#include "secure_channel/noise_crypto.h"
#include "secure_channel/secret_bytes.h"

namespace dz {

inline constexpr std::size_t kX25519KeyLen = 32;

class StaticKeypair {
 public:
  explicit StaticKeypair(noise::X25519KeyPair key) : key_(std::move(key)) {}

  const std::array<std::uint8_t, kX25519KeyLen>& public_key() const { return key_.public_key(); }
  /// A copy of the 32 private bytes, for the identity store to protect.
  SecretBytes private_key() const;
  const noise::X25519KeyPair& key() const { return key_; }

 private:
  noise::X25519KeyPair key_;
};

/// A new random key pair from the operating system's random source. Fails
/// with Noise only when the crypto library cannot build the key.
Result<StaticKeypair, E2eeError> generate_static_keypair();

/// The key pair a stored private key belongs to. The buffer is consumed and
/// wiped in every outcome; a length other than 32 fails with
/// InvalidProtocol.
Result<StaticKeypair, E2eeError> derive_static_keypair(SecretBytes private_key);

}  // namespace dz
