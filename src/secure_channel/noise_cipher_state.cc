/*
 * Passes bytes through unchanged until initialize_key supplies a key, then runs each message
 * through the AEAD with n_ as the nonce, which moves on only after a success.
 */
#include "secure_channel/noise_cipher_state.h"

#include <cstring>

namespace dz::noise {

void CipherState::initialize_key(const SecretKey32& key) {
  aead_.emplace(key);
  n_ = 0;
}

bool CipherState::encrypt_with_ad(ConstBytes ad, ConstBytes plaintext, std::span<std::uint8_t> out) {
  if (!aead_) {
    if (out.size() < plaintext.size()) return false;
    if (!plaintext.empty()) std::memmove(out.data(), plaintext.data(), plaintext.size());
    return true;
  }
  // Refusing here keeps ++n_ from wrapping to 0, which would reuse a nonce under the same key.
  if (n_ == kMaxNonce) return false;
  if (!aead_->encrypt(n_, ad, plaintext, out)) return false;
  ++n_;
  return true;
}

bool CipherState::decrypt_with_ad(ConstBytes ad, ConstBytes ciphertext, std::span<std::uint8_t> out) {
  if (!aead_) {
    if (out.size() < ciphertext.size()) return false;
    if (!ciphertext.empty()) std::memmove(out.data(), ciphertext.data(), ciphertext.size());
    return true;
  }
  if (n_ == kMaxNonce) return false;
  if (!aead_->decrypt(n_, ad, ciphertext, out)) return false;
  ++n_;
  return true;
}

}  // namespace dz::noise
