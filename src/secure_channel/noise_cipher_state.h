// CipherState of the Noise framework: an optional key and a 64-bit nonce.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "secure_channel/noise_crypto.h"

namespace dz::noise {

class CipherState {
 public:
  CipherState() = default;
  explicit CipherState(const SecretKey32& key) { initialize_key(key); }

  void initialize_key(const SecretKey32& key);
  bool has_key() const { return aead_.has_value(); }
  std::uint64_t nonce() const { return n_; }
  /// Test hook for the nonce-exhaustion path.
  void set_nonce(std::uint64_t n) { n_ = n; }

  /// Output size of encrypting `plaintext_len` bytes.
  std::size_t encrypted_size(std::size_t plaintext_len) const {
    return plaintext_len + (has_key() ? kTagLen : 0);
  }

  /// EncryptWithAd into `out` (exactly encrypted_size() bytes). Without a
  /// key the plaintext is copied. False on failure or when the nonce is
  /// exhausted (2^64-1 is reserved); the nonce then stays where it was.
  bool encrypt_with_ad(ConstBytes ad, ConstBytes plaintext, std::span<std::uint8_t> out);
  /// DecryptWithAd into `out` (ciphertext.size() - kTagLen bytes with a
  /// key). On an authentication failure the nonce does not advance and
  /// `out` holds no plaintext.
  bool decrypt_with_ad(ConstBytes ad, ConstBytes ciphertext, std::span<std::uint8_t> out);

 private:
  static constexpr std::uint64_t kMaxNonce = ~std::uint64_t{0};
  std::optional<ChaChaPoly> aead_;
  std::uint64_t n_ = 0;
};

}  // namespace dz::noise
