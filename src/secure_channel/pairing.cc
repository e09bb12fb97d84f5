/*
 * Runs both ends of a pairing as fixed sequences of steps over one E2eeHandshake, with flags in
 * PairingInitiator and PairingResponder refusing steps taken out of order. Messages 1 and 2 go
 * through write_prologue and read_prologue, where each end writes its own role and expects the
 * other's. Message 3 carries the client hello instead. The two completing functions take their
 * object by value, move the handshake into finish_handshake and build the PairedPeer from the
 * remote static key the session reports. Every failure comes back as a HandshakeError.
 */
#include "secure_channel/pairing.h"

#include "control/control_envelope.h"
#include "control/fingerprint.h"
#include "platform/byte_view.h"
#include "secure_channel/base64url.h"
#include "secure_channel/verification_code.h"

namespace dz {
namespace {

// The view borrows the buffer, so it must not outlive `b`. The callers parse it at once into
// structs that own their strings.
std::string_view as_text(const SecretBytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Writes our prologue and wraps it in the next handshake message.
Result<std::vector<std::uint8_t>, HandshakeError> write_prologue(E2eeHandshake& handshake,
                                                                 std::string_view role) {
  std::string json = write_handshake_prologue_json({std::string(control::E2EE_PROTOCOL), std::string(role)});
  auto message = write_handshake_message(handshake, bytes_of(json));
  // Wiped before the result is looked at, so success and failure both pass through it.
  wipe_string(json);
  if (!message) return fail(HandshakeError(message.error()));
  return std::move(*message);
}

// Reads the peer's prologue from `message` and checks protocol and role.
Result<void, HandshakeError> read_prologue(E2eeHandshake& handshake, std::span<const std::uint8_t> message,
                                           std::string_view expected_role) {
  auto payload = read_handshake_message(handshake, message);
  if (!payload) return fail(HandshakeError(payload.error()));
  auto prologue = parse_handshake_prologue(as_text(*payload));
  // Text that does not parse gives Serialization; a well-formed prologue with the wrong values
  // gives ProtocolMismatch below.
  if (!prologue) return fail(HandshakeError(HandshakeErrc::Serialization));
  // Checking the role as well as the protocol stops an end from accepting a message written for
  // its own side: a phone that reads role "phone" in message 2 fails here.
  if (prologue->protocol != control::E2EE_PROTOCOL || prologue->role != expected_role) {
    return fail(HandshakeError(HandshakeErrc::ProtocolMismatch));
  }
  return {};
}

}  // namespace

PairedPeer new_paired_peer(std::string name, std::span<const std::uint8_t> local_public_key,
                           std::span<const std::uint8_t> remote_static_key) {
  PairedPeer peer;
  peer.name = std::move(name);
  peer.public_key_base64 = base64url_encode(remote_static_key);
  peer.fingerprint = control::device_fingerprint(remote_static_key);
  // The local key goes first, so the two ends make this call with the same keys in opposite order.
  peer.verification_code = pairing_verification_code(local_public_key, remote_static_key);
  return peer;
}

Result<PairingInitiator, HandshakeError> new_pairing_initiator(const StaticKeypair& local_keypair,
                                                               std::span<const std::uint8_t> pinned_desktop_key,
                                                               const StaticKeypair* fixed_ephemeral) {
  // Refused before any handshake state is built, because without a pin there is no desktop
  // identity to hold the peer to.
  if (pinned_desktop_key.empty()) return fail(HandshakeError(HandshakeErrc::InvalidPinnedIdentity));
  auto handshake = new_initiator_handshake(local_keypair, pinned_desktop_key, fixed_ephemeral);
  if (!handshake) return fail(HandshakeError(handshake.error()));
  // Only the public half of the key pair is kept beside the handshake; complete_phone_handshake
  // needs it for the verification code.
  return PairingInitiator(local_keypair, std::move(*handshake));
}

Result<std::vector<std::uint8_t>, HandshakeError> write_phone_prologue(PairingInitiator& initiator) {
  // Marked before writing: a failed attempt cannot be repeated on the same
  // initiator.
  if (initiator.wrote_message_1_ || !initiator.handshake_) {
    return fail(HandshakeError(HandshakeErrc::InvalidHandshakeState));
  }
  initiator.wrote_message_1_ = true;
  return write_prologue(*initiator.handshake_, kRolePhone);
}

Result<PhoneHandshake, HandshakeError> complete_phone_handshake(PairingInitiator initiator,
                                                                std::span<const std::uint8_t> message_2,
                                                                const PairingClientHello& client_hello) {
  if (!initiator.wrote_message_1_ || !initiator.handshake_) {
    return fail(HandshakeError(HandshakeErrc::InvalidHandshakeState));
  }
  // The hello is checked before message 2 is touched, so a bad hello never
  // costs the desktop a handshake step.
  auto valid = validate_pairing_client_hello(client_hello);
  if (!valid) return std::move(valid).failure();

  E2eeHandshake& handshake = *initiator.handshake_;
  // Message 2 has to be read before message 3 can be written, since each Noise message builds on
  // the state left by the one before.
  auto prologue = read_prologue(handshake, message_2, kRoleDesktop);
  if (!prologue) return std::move(prologue).failure();

  // The JSON contains the ticket or credential, hence a SecretBytes and not a plain string.
  SecretBytes hello_json = write_pairing_client_hello_json(client_hello);
  auto message_3 = write_handshake_message(handshake, hello_json);
  if (!message_3) return fail(HandshakeError(message_3.error()));

  // The pin is checked here, after message 3 exists; returning it only on
  // success means a phone never sends its hello to a desktop it did not pin.
  auto session = finish_handshake(std::move(handshake));
  // Destroys the moved-from state. The `handshake` reference dangles from here on and must not be
  // used again.
  initiator.handshake_.reset();
  if (!session) return fail(HandshakeError(session.error()));

  // Must run before the return statement moves the session away, as the remote key is read from
  // it.
  PairedPeer desktop = new_paired_peer(std::string(kDesktopPeerName), initiator.local_public_,
                                       session->remote_static_key());
  return PhoneHandshake{std::move(*message_3), std::move(*session), std::move(desktop)};
}

Result<PairingResponder, HandshakeError> new_pairing_responder(const StaticKeypair& desktop_keypair,
                                                               const StaticKeypair* fixed_ephemeral) {
  // No pin is passed on this side: the phone's static key is first learned from the finished
  // session, and the hello's secret is checked here for its form only.
  auto handshake = new_responder_handshake(desktop_keypair, fixed_ephemeral);
  if (!handshake) return fail(HandshakeError(handshake.error()));
  return PairingResponder(desktop_keypair, std::move(*handshake));
}

Result<std::vector<std::uint8_t>, HandshakeError> answer_phone_prologue(PairingResponder& responder,
                                                                        std::span<const std::uint8_t> message_1) {
  auto read = read_phone_prologue(responder, message_1);
  // A message 1 that fails its check returns here, before any work is done for message 2.
  if (!read) return std::move(read).failure();
  return write_desktop_prologue(responder);
}

Result<void, HandshakeError> read_phone_prologue(PairingResponder& responder, std::span<const std::uint8_t> message_1) {
  if (responder.read_message_1_ || !responder.handshake_) {
    return fail(HandshakeError(HandshakeErrc::InvalidHandshakeState));
  }
  auto prologue = read_prologue(*responder.handshake_, message_1, kRolePhone);
  if (!prologue) return std::move(prologue).failure();
  // Set only once the prologue has passed, so write_desktop_prologue cannot answer a message that
  // was refused.
  responder.read_message_1_ = true;
  return {};
}

Result<std::vector<std::uint8_t>, HandshakeError> write_desktop_prologue(PairingResponder& responder) {
  if (!responder.read_message_1_ || responder.answered_message_1_ || !responder.handshake_) {
    return fail(HandshakeError(HandshakeErrc::InvalidHandshakeState));
  }
  // Set before the write, so one responder never attempts message 2 twice.
  responder.answered_message_1_ = true;
  return write_prologue(*responder.handshake_, kRoleDesktop);
}

Result<DesktopHandshake, HandshakeError> complete_desktop_handshake(PairingResponder responder,
                                                                    std::span<const std::uint8_t> message_3) {
  // Testing this flag alone is enough, because write_desktop_prologue sets it only after
  // read_message_1_ is true.
  if (!responder.answered_message_1_ || !responder.handshake_) {
    return fail(HandshakeError(HandshakeErrc::InvalidHandshakeState));
  }
  E2eeHandshake& handshake = *responder.handshake_;
  auto payload = read_handshake_message(handshake, message_3);
  if (!payload) return fail(HandshakeError(payload.error()));
  auto hello = parse_pairing_client_hello(as_text(*payload));
  // The payload wipes itself when released; the hello does the same for
  // its secrets on every path from here.
  payload = SecretBytes();
  if (!hello) return fail(HandshakeError(HandshakeErrc::Serialization));
  // A hello can parse and still fail here, for example with both secrets missing: that gives
  // InvalidClientHello, and no session is created.
  auto valid = validate_pairing_client_hello(*hello);
  if (!valid) return std::move(valid).failure();

  auto session = finish_handshake(std::move(handshake));
  responder.handshake_.reset();
  if (!session) return fail(HandshakeError(session.error()));

  // The device name is copied, not moved, because the hello itself is handed to the caller on the
  // next line.
  PairedPeer phone = new_paired_peer(hello->device_name, responder.local_public_, session->remote_static_key());
  return DesktopHandshake{std::move(*hello), std::move(*session), std::move(phone)};
}

}  // namespace dz
