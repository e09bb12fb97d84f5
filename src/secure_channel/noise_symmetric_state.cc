/*
 * Carries a handshake's running hash h_, chaining key ck_ and cipher from token to token. mix_key
 * turns its input into a new ck_ and cipher key, while encrypt_and_hash and decrypt_and_hash use
 * h_ as associated data and then absorb the ciphertext. Both peers must make matching calls in the
 * same order, or their hashes and keys diverge.
 */
#include "secure_channel/noise_symmetric_state.h"

#include <cstring>

namespace dz::noise {

SymmetricState::SymmetricState(std::string_view protocol_name) {
  // Noise_XX_25519_ChaChaPoly_BLAKE2s is 33 bytes, one over kHashLen, so it is hashed.
  if (protocol_name.size() <= kHashLen) {
    std::memcpy(h_.data(), protocol_name.data(), protocol_name.size());
  } else {
    h_ = hash({ConstBytes(reinterpret_cast<const std::uint8_t*>(protocol_name.data()),
                          protocol_name.size())});
  }
  ck_ = SecretKey32(h_);
}

void SymmetricState::mix_key(ConstBytes input_key_material) {
  SecretKey32 ck, temp_k;
  hkdf2(ck_.span(), input_key_material, ck, temp_k);
  ck_ = ck;
  cipher_.initialize_key(temp_k);
}

void SymmetricState::mix_hash(ConstBytes data) { h_ = hash({h_, data}); }

bool SymmetricState::encrypt_and_hash(ConstBytes plaintext, std::span<std::uint8_t> out) {
  std::size_t n = cipher_.encrypted_size(plaintext.size());
  if (out.size() < n || !cipher_.encrypt_with_ad(h_, plaintext, out.first(n))) return false;
  mix_hash(out.first(n));
  return true;
}

bool SymmetricState::decrypt_and_hash(ConstBytes ciphertext, std::span<std::uint8_t> out) {
  if (ciphertext.size() < overhead()) return false;
  // The hash input is the ciphertext, so compute it before `out` (which may
  // be scratch the caller reuses) is written.
  Bytes32 next = hash({h_, ciphertext});
  if (!cipher_.decrypt_with_ad(h_, ciphertext, out.first(ciphertext.size() - overhead()))) {
    return false;
  }
  // Committed only after decryption succeeds, so a failed call leaves h_ as it was.
  h_ = next;
  return true;
}

void SymmetricState::split(CipherState& c1, CipherState& c2) const {
  SecretKey32 k1, k2;
  hkdf2(ck_.span(), {}, k1, k2);
  c1.initialize_key(k1);
  c2.initialize_key(k2);
}

}  // namespace dz::noise
