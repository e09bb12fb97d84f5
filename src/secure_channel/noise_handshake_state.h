// HandshakeState of the Noise framework, driven by a token-list pattern
// (noise_pattern.h), and the transport it splits into.
//
// A single-owner value. After any failed read or write the state refuses
// every further call: a half-processed message leaves the hash and keys in
// no usable state, and retrying on it would only hide the failure.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "platform/result.h"
#include "secure_channel/noise_cipher_state.h"
#include "secure_channel/noise_crypto.h"
#include "secure_channel/noise_pattern.h"
#include "secure_channel/noise_symmetric_state.h"

namespace dz::noise {

/// Why the framework refused; callers above this layer fold all of these
/// into one error.
enum class NoiseFailure {
  MissingKey,      // the pattern needs a key the configuration lacks
  WrongTurn,       // not this side's message to read or write, or finished
  Failed,          // an earlier read or write failed on this state
  TooLarge,        // over kMaxMessageLen, or output buffer too small
  Malformed,       // message shorter than its tokens need
  Decrypt,         // authentication failed
  Dh,              // X25519 refused a key, or key generation failed
  Crypto,          // the AEAD failed while encrypting
  NotFinished,     // split before the last message
};

struct HandshakeConfig {
  const HandshakePattern* pattern = nullptr;
  bool initiator = false;
  ConstBytes prologue;
  std::optional<X25519KeyPair> s;
  /// A fixed ephemeral key, for published test vectors only; normally a
  /// fresh one is generated when the pattern writes "e".
  std::optional<X25519KeyPair> e;
  std::optional<X25519PublicKey> rs;
  std::optional<X25519PublicKey> re;
};

/// The two transport directions after Split().
struct TransportState {
  CipherState send;
  CipherState recv;
  Bytes32 handshake_hash{};
};

class HandshakeState {
 public:
  /// Initialize(): fails with MissingKey when the pattern needs a local or
  /// pre-message key the configuration does not hold.
  static Result<HandshakeState, NoiseFailure> create(HandshakeConfig config);

  /// Exact size of the next message this side writes for `payload_len`.
  std::size_t next_message_size(std::size_t payload_len) const;

  /// WriteMessage: writes the next message into `out`, returns its length.
  Result<std::size_t, NoiseFailure> write_message(ConstBytes payload, std::span<std::uint8_t> out);
  /// ReadMessage: decrypts the payload into `payload_out` (at least
  /// message.size() bytes suffice), returns the payload length. On failure
  /// `payload_out` holds no plaintext.
  Result<std::size_t, NoiseFailure> read_message(ConstBytes message, std::span<std::uint8_t> payload_out);

  bool is_initiator() const { return initiator_; }
  bool is_finished() const { return index_ == pattern_->messages.size(); }
  /// True when the next message is this side's to write.
  bool is_write_turn() const { return !is_finished() && ((index_ % 2 == 0) == initiator_); }
  const std::optional<X25519PublicKey>& remote_static() const { return rs_; }
  const Bytes32& handshake_hash() const { return symmetric_.handshake_hash(); }

  /// Split(): only after the last message.
  Result<TransportState, NoiseFailure> split() const;

 private:
  HandshakeState(const HandshakePattern* pattern, bool initiator, std::string_view name)
      : pattern_(pattern), symmetric_(name), initiator_(initiator) {}
  std::optional<NoiseFailure> mix_dh(const std::optional<X25519KeyPair>& local,
                                     const std::optional<X25519PublicKey>& remote);
  std::optional<NoiseFailure> mix_token_dh(Token t);
  Result<std::size_t, NoiseFailure> write_tokens(ConstBytes payload, std::span<std::uint8_t> out);
  Result<std::size_t, NoiseFailure> read_tokens(ConstBytes message, std::span<std::uint8_t> payload_out);

  const HandshakePattern* pattern_;
  SymmetricState symmetric_;
  bool initiator_;
  bool failed_ = false;
  std::size_t index_ = 0;
  std::optional<X25519KeyPair> s_, e_;
  std::optional<X25519PublicKey> rs_, re_;
};

}  // namespace dz::noise
