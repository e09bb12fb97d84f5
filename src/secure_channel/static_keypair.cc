#include "secure_channel/static_keypair.h"

namespace dz {

SecretBytes StaticKeypair::private_key() const {
  noise::SecretKey32 raw = key_.private_key();
  return SecretBytes(raw.span().begin(), raw.span().end());
}

Result<StaticKeypair, E2eeError> generate_static_keypair() {
  std::optional<noise::X25519KeyPair> key = noise::X25519KeyPair::generate();
  if (!key) return fail(E2eeError(E2eeErrc::Noise));
  return StaticKeypair(std::move(*key));
}

Result<StaticKeypair, E2eeError> derive_static_keypair(SecretBytes private_key) {
  // The crypto library computes the public key from the private one
  // directly, so no throw-away handshake is needed to learn it.
  SecretBytes raw = std::move(private_key);
  if (raw.size() != kX25519KeyLen) return fail(E2eeError(E2eeErrc::InvalidProtocol));
  std::optional<noise::X25519KeyPair> key = noise::X25519KeyPair::from_private(raw);
  if (!key) return fail(E2eeError(E2eeErrc::Noise));
  return StaticKeypair(std::move(*key));
}

}  // namespace dz
