// E2eeSession: an established encrypted channel to one peer, and the sealed
// ControlEnvelope messages carried over it.
//
// A session belongs to one peer-session task and is never shared; every
// call advances a nonce, so calls must not overlap.
//
// Limits: a received message of more than MAX_E2EE_MESSAGE_BYTES is refused
// before any decryption (the session stays usable), and at most
// MAX_E2EE_PLAINTEXT_BYTES are sealed into one message. A refused seal does
// not consume a nonce. Every buffer that held plaintext is wiped before it
// is released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "control/control_envelope.h"
#include "platform/result.h"
#include "secure_channel/e2ee_error.h"
#include "secure_channel/noise_handshake_state.h"
#include "secure_channel/secret_bytes.h"

namespace dz {

inline constexpr std::string_view NOISE_PARAMS = "Noise_XX_25519_ChaChaPoly_BLAKE2s";
/// The largest Noise message (handshake or transport) accepted from a peer;
/// also the largest relay frame payload.
inline constexpr std::size_t MAX_E2EE_MESSAGE_BYTES = 62'464;
/// The largest payload or plaintext put into one Noise message.
inline constexpr std::size_t MAX_E2EE_PLAINTEXT_BYTES = 61'440;
/// Every read and write works in a zero-filled scratch buffer this much
/// longer than its input.
inline constexpr std::size_t kE2eeScratchHeadroom = 1'024;
static_assert(MAX_E2EE_MESSAGE_BYTES == MAX_E2EE_PLAINTEXT_BYTES + kE2eeScratchHeadroom);

class E2eeSession {
 public:
  E2eeSession(const noise::Bytes32& remote_static, noise::TransportState transport)
      : remote_static_(remote_static), transport_(std::move(transport)) {}
  E2eeSession(E2eeSession&&) = default;
  E2eeSession& operator=(E2eeSession&&) = default;

  /// The peer's static public key as learned in the handshake.
  const noise::Bytes32& remote_static_key() const { return remote_static_; }
  /// The final handshake hash, identical on both ends.
  const noise::Bytes32& handshake_hash() const { return transport_.handshake_hash; }
  /// Nonces of the next message sent and received (tests and diagnostics).
  std::uint64_t send_nonce() const { return transport_.send.nonce(); }
  std::uint64_t recv_nonce() const { return transport_.recv.nonce(); }
  /// Test hook for the nonce-exhaustion path.
  void set_send_nonce_for_test(std::uint64_t n) { transport_.send.set_nonce(n); }

 private:
  friend Result<SecretBytes, E2eeError> decrypt_message(E2eeSession&, std::span<const std::uint8_t>);
  friend Result<std::vector<std::uint8_t>, E2eeError> encrypt_message(E2eeSession&,
                                                                      std::span<const std::uint8_t>);
  noise::Bytes32 remote_static_;
  noise::TransportState transport_;
};

/// Decrypts one transport message: MessageTooLarge over the limit (nothing
/// changes), Noise when it does not authenticate.
Result<SecretBytes, E2eeError> decrypt_message(E2eeSession& session, std::span<const std::uint8_t> message);
/// Encrypts one transport message: MessageTooLarge over the plaintext limit
/// (no nonce used), Noise when the cipher fails.
Result<std::vector<std::uint8_t>, E2eeError> encrypt_message(E2eeSession& session,
                                                             std::span<const std::uint8_t> plaintext);

/// Decrypts and reads a ControlEnvelope; a plaintext the envelope reader
/// refuses is InvalidEnvelope (the reader's description is dropped).
Result<control::ControlEnvelope, E2eeError> decrypt_envelope(E2eeSession& session,
                                                             std::span<const std::uint8_t> message);
/// Writes the envelope as compact JSON and encrypts it.
Result<std::vector<std::uint8_t>, E2eeError> encrypt_envelope(E2eeSession& session,
                                                              const control::ControlEnvelope& envelope);

/// The protocol must be exactly "tavrin-e2ee/1" and the message id a UUID
/// text (see is_uuid_text_any_form); otherwise InvalidEnvelope.
Result<void, HandshakeError> validate_control_envelope(const control::ControlEnvelope& envelope);
/// decrypt_envelope (errors as Crypto), then validate_control_envelope.
Result<control::ControlEnvelope, HandshakeError> open_control_envelope(E2eeSession& session,
                                                                       std::span<const std::uint8_t> message);
/// validate_control_envelope first (an invalid envelope uses no nonce), then
/// encrypt_envelope (errors as Crypto).
Result<std::vector<std::uint8_t>, HandshakeError> seal_control_envelope(E2eeSession& session,
                                                                        const control::ControlEnvelope& envelope);

/// A UUID in any standard text form: 32 hexadecimal digits; 8-4-4-4-12
/// with hyphens (36); that form in braces (38); or "urn:uuid:" and that
/// form (45). Digits of either case; version and variant not examined.
bool is_uuid_text_any_form(std::string_view text);

}  // namespace dz
