// E2eeHandshake: one side of the Noise XX handshake of the encrypted
// channel (NOISE_PARAMS, no prologue, no pre-shared key), with the phone's
// optional pin of the desktop's static key.
//
// Driven in XX order by the pairing handshake (pairing.h): initiator writes
// message 1, responder reads it and writes message 2, initiator reads it and
// writes message 3, responder reads it; then each side calls
// finish_handshake. After a failed read or write the handshake is dead and
// the caller drops it (an oversized message is refused before anything
// changes). Single owner, no locking.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/result.h"
#include "secure_channel/e2ee_error.h"
#include "secure_channel/e2ee_session.h"
#include "secure_channel/noise_handshake_state.h"
#include "secure_channel/secret_bytes.h"
#include "secure_channel/static_keypair.h"

namespace dz {

class E2eeHandshake {
 public:
  E2eeHandshake(E2eeHandshake&&) = default;
  E2eeHandshake& operator=(E2eeHandshake&&) = default;

  bool is_initiator() const { return state_.is_initiator(); }

 private:
  E2eeHandshake(noise::HandshakeState state, std::optional<std::vector<std::uint8_t>> pin)
      : state_(std::move(state)), pin_(std::move(pin)) {}

  friend Result<E2eeHandshake, E2eeError> new_initiator_handshake(
      const StaticKeypair&, std::optional<std::span<const std::uint8_t>>, const StaticKeypair*);
  friend Result<E2eeHandshake, E2eeError> new_responder_handshake(const StaticKeypair&,
                                                                  const StaticKeypair*);
  friend Result<SecretBytes, E2eeError> read_handshake_message(E2eeHandshake&,
                                                               std::span<const std::uint8_t>);
  friend Result<std::vector<std::uint8_t>, E2eeError> write_handshake_message(
      E2eeHandshake&, std::span<const std::uint8_t>);
  friend Result<E2eeSession, E2eeError> finish_handshake(E2eeHandshake);

  noise::HandshakeState state_;
  std::optional<std::vector<std::uint8_t>> pin_;
};

/// The phone side. `pinned_remote_static` (copied) is the desktop key the
/// pairing offer named; the handshake then refuses any other key at
/// finish_handshake. `fixed_ephemeral` replaces the fresh ephemeral key:
/// only for reproducible tests and fuzzing, never in the product.
Result<E2eeHandshake, E2eeError> new_initiator_handshake(
    const StaticKeypair& local, std::optional<std::span<const std::uint8_t>> pinned_remote_static,
    const StaticKeypair* fixed_ephemeral = nullptr);

/// The desktop side; a responder never has a pin.
Result<E2eeHandshake, E2eeError> new_responder_handshake(const StaticKeypair& local,
                                                         const StaticKeypair* fixed_ephemeral = nullptr);

/// Reads the peer's next handshake message and returns its payload.
/// MessageTooLarge over MAX_E2EE_MESSAGE_BYTES (nothing changes); Noise for
/// a malformed or unauthenticated message or one out of turn.
Result<SecretBytes, E2eeError> read_handshake_message(E2eeHandshake& handshake,
                                                      std::span<const std::uint8_t> message);

/// Writes this side's next handshake message around `payload`.
/// MessageTooLarge over MAX_E2EE_PLAINTEXT_BYTES; Noise out of turn.
Result<std::vector<std::uint8_t>, E2eeError> write_handshake_message(E2eeHandshake& handshake,
                                                                     std::span<const std::uint8_t> payload);

/// Consumes the handshake: HandshakeIncomplete before all three messages,
/// RemoteIdentityMismatch when the peer's key is not the pinned one.
Result<E2eeSession, E2eeError> finish_handshake(E2eeHandshake handshake);

}  // namespace dz
