/*
 * Wraps a Noise handshake state with size limits, error mapping and an optional check of the
 * peer's static key. Both constructors go through one helper and differ in the role and the pin.
 * Reads and writes then advance the same state in turn, and finishing consumes it, compares the
 * peer's key with the pin and splits the state into a transport session. Failures of the Noise
 * layer come out as the single code Noise, without further detail.
 */
#include "secure_channel/e2ee_handshake.h"

#include <openssl/crypto.h>

#include <algorithm>

namespace dz {
namespace {

Result<noise::HandshakeState, E2eeError> new_state(bool initiator, const StaticKeypair& local,
                                                   const StaticKeypair* fixed_ephemeral) {
  // A null result means the Noise layer does not know the configured protocol name, so this is
  // reported as a configuration error rather than a cryptographic one.
  const noise::HandshakePattern* pattern = noise::find_protocol(NOISE_PARAMS);
  if (pattern == nullptr) return fail(E2eeError(E2eeErrc::InvalidProtocol));
  noise::HandshakeConfig config;
  config.pattern = pattern;
  config.initiator = initiator;
  config.s = local.key();
  if (fixed_ephemeral != nullptr) config.e = fixed_ephemeral->key();
  auto state = noise::HandshakeState::create(std::move(config));
  if (!state) return fail(E2eeError(E2eeErrc::Noise));
  return std::move(*state);
}

}  // namespace

Result<E2eeHandshake, E2eeError> new_initiator_handshake(
    const StaticKeypair& local, std::optional<std::span<const std::uint8_t>> pinned_remote_static,
    const StaticKeypair* fixed_ephemeral) {
  auto state = new_state(true, local, fixed_ephemeral);
  if (!state) return std::move(state).failure();
  std::optional<std::vector<std::uint8_t>> pin;
  // Copies the pin, since the caller's span need not live until finish_handshake. Its length is
  // not checked here: a pin of the wrong size surfaces only there, as RemoteIdentityMismatch.
  if (pinned_remote_static) pin.emplace(pinned_remote_static->begin(), pinned_remote_static->end());
  return E2eeHandshake(std::move(*state), std::move(pin));
}

Result<E2eeHandshake, E2eeError> new_responder_handshake(const StaticKeypair& local,
                                                         const StaticKeypair* fixed_ephemeral) {
  auto state = new_state(false, local, fixed_ephemeral);
  if (!state) return std::move(state).failure();
  return E2eeHandshake(std::move(*state), std::nullopt);
}

Result<SecretBytes, E2eeError> read_handshake_message(E2eeHandshake& handshake,
                                                      std::span<const std::uint8_t> message) {
  // Must come before the state is touched, so that an oversized message leaves the handshake as it
  // was.
  if (message.size() > MAX_E2EE_MESSAGE_BYTES) return fail(E2eeError(E2eeErrc::MessageTooLarge));
  // The payload may be a client hello carrying a ticket: both the scratch
  // and the result wipe themselves when released.
  SecretBytes scratch(message.size() + kE2eeScratchHeadroom, 0);
  auto n = handshake.state_.read_message(message, scratch);
  if (!n) return fail(E2eeError(E2eeErrc::Noise));
  // The scratch was sized for the whole message plus headroom; the caller gets only the payload.
  // The min makes sure this resize can only shrink.
  scratch.resize(std::min(*n, scratch.size()));
  return scratch;
}

Result<std::vector<std::uint8_t>, E2eeError> write_handshake_message(E2eeHandshake& handshake,
                                                                     std::span<const std::uint8_t> payload) {
  if (payload.size() > MAX_E2EE_PLAINTEXT_BYTES) return fail(E2eeError(E2eeErrc::MessageTooLarge));
  std::vector<std::uint8_t> out(payload.size() + kE2eeScratchHeadroom, 0);
  auto n = handshake.state_.write_message(payload, out);
  if (!n) return fail(E2eeError(E2eeErrc::Noise));
  // Message 1 carries its payload in clear, but that payload is the public
  // prologue; later messages hold ciphertext only. Nothing here to wipe.
  out.resize(*n);
  return out;
}

Result<E2eeSession, E2eeError> finish_handshake(E2eeHandshake handshake) {
  const noise::HandshakeState& state = handshake.state_;
  // The second test also protects the dereference below, which needs a remote key to be present.
  if (!state.is_finished() || !state.remote_static()) {
    return fail(E2eeError(E2eeErrc::HandshakeIncomplete));
  }
  noise::Bytes32 remote = state.remote_static()->bytes();
  if (handshake.pin_) {
    const std::vector<std::uint8_t>& pin = *handshake.pin_;
    // Sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
    // buffers. Its running time does not depend on where they differ. A pin that is present but
    // empty therefore fails; only an absent pin skips the check.
    if (pin.size() != remote.size() || CRYPTO_memcmp(pin.data(), remote.data(), remote.size()) != 0) {
      return fail(E2eeError(E2eeErrc::RemoteIdentityMismatch));
    }
  }
  // Splitting comes after the pin check, so a peer with the wrong key never gets as far as a
  // session.
  auto transport = state.split();
  if (!transport) return fail(E2eeError(E2eeErrc::Noise));
  return E2eeSession(remote, std::move(*transport));
}

}  // namespace dz
