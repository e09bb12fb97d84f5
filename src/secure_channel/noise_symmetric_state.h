// SymmetricState of the Noise framework: chaining key, handshake hash and
// the handshake's CipherState.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "secure_channel/noise_cipher_state.h"
#include "secure_channel/noise_crypto.h"

namespace dz::noise {

class SymmetricState {
 public:
  /// InitializeSymmetric(protocol_name).
  explicit SymmetricState(std::string_view protocol_name);

  void mix_key(ConstBytes input_key_material);
  void mix_hash(ConstBytes data);
  /// EncryptAndHash: `out` must hold encrypted_size(plaintext.size()) bytes.
  bool encrypt_and_hash(ConstBytes plaintext, std::span<std::uint8_t> out);
  /// DecryptAndHash: `out` gets ciphertext.size() - overhead() bytes.
  bool decrypt_and_hash(ConstBytes ciphertext, std::span<std::uint8_t> out);

  std::size_t overhead() const { return cipher_.has_key() ? kTagLen : 0; }
  const Bytes32& handshake_hash() const { return h_; }

  /// Split(): the two transport CipherStates, initiator-to-responder first.
  void split(CipherState& c1, CipherState& c2) const;

 private:
  SecretKey32 ck_;
  Bytes32 h_{};
  CipherState cipher_;
};

}  // namespace dz::noise
