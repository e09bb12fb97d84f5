// The pairing handshake: three Noise XX messages that prove both ends speak
// "tavrin-e2ee/1" and hold their static keys, let the phone refuse a desktop
// other than the one it pinned from the pairing offer, and carry the
// phone's PairingClientHello (its name and a ticket or resume credential).
//
//   phone:   write_phone_prologue        -> message 1
//   desktop: answer_phone_prologue       -> message 2
//   phone:   complete_phone_handshake    -> message 3, session, PairedPeer
//   desktop: complete_desktop_handshake  -> hello, session, PairedPeer
//
// The desktop side (PairingResponder) is used by every peer session; the
// phone side (PairingInitiator) by the self-tests that play the phone. Both
// are single-owner values; any error ends the handshake and the caller
// drops the object.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/result.h"
#include "secure_channel/e2ee_error.h"
#include "secure_channel/e2ee_handshake.h"
#include "secure_channel/e2ee_session.h"
#include "secure_channel/pairing_messages.h"
#include "secure_channel/static_keypair.h"

namespace dz {

/// What one end learns about the other.
struct PairedPeer {
  /// The hello's deviceName exactly as sent (desktop side), or "Desktop".
  std::string name;
  /// The remote static key, base64url without padding (43 characters).
  std::string public_key_base64;
  std::string fingerprint;        // control::device_fingerprint of the remote key
  std::string verification_code;  // pairing_verification_code, 6 digits
};

PairedPeer new_paired_peer(std::string name, std::span<const std::uint8_t> local_public_key,
                           std::span<const std::uint8_t> remote_static_key);

struct PhoneHandshake;
struct DesktopHandshake;

class PairingInitiator {
 public:
  PairingInitiator(PairingInitiator&&) = default;
  PairingInitiator& operator=(PairingInitiator&&) = default;

 private:
  PairingInitiator(const StaticKeypair& local, E2eeHandshake handshake)
      : local_public_(local.public_key()), handshake_(std::move(handshake)) {}
  friend Result<PairingInitiator, HandshakeError> new_pairing_initiator(const StaticKeypair&,
                                                                        std::span<const std::uint8_t>,
                                                                        const StaticKeypair*);
  friend Result<std::vector<std::uint8_t>, HandshakeError> write_phone_prologue(PairingInitiator&);
  friend Result<PhoneHandshake, HandshakeError> complete_phone_handshake(
      PairingInitiator, std::span<const std::uint8_t>, const PairingClientHello&);

  std::array<std::uint8_t, kX25519KeyLen> local_public_;
  std::optional<E2eeHandshake> handshake_;
  bool wrote_message_1_ = false;
};

class PairingResponder {
 public:
  PairingResponder(PairingResponder&&) = default;
  PairingResponder& operator=(PairingResponder&&) = default;

 private:
  PairingResponder(const StaticKeypair& local, E2eeHandshake handshake)
      : local_public_(local.public_key()), handshake_(std::move(handshake)) {}
  friend Result<PairingResponder, HandshakeError> new_pairing_responder(const StaticKeypair&,
                                                                        const StaticKeypair*);
  friend Result<void, HandshakeError> read_phone_prologue(PairingResponder&, std::span<const std::uint8_t>);
  friend Result<std::vector<std::uint8_t>, HandshakeError> write_desktop_prologue(PairingResponder&);
  friend Result<DesktopHandshake, HandshakeError> complete_desktop_handshake(
      PairingResponder, std::span<const std::uint8_t>);

  std::array<std::uint8_t, kX25519KeyLen> local_public_;
  std::optional<E2eeHandshake> handshake_;
  bool read_message_1_ = false;
  bool answered_message_1_ = false;
};

struct PhoneHandshake {
  std::vector<std::uint8_t> message_3;
  E2eeSession session;
  PairedPeer desktop;
};

struct DesktopHandshake {
  PairingClientHello hello;
  E2eeSession session;
  PairedPeer phone;
};

/// The phone side, pinned to `pinned_desktop_key`; an empty pin fails with
/// InvalidPinnedIdentity. `fixed_ephemeral` is for reproducible tests only.
Result<PairingInitiator, HandshakeError> new_pairing_initiator(const StaticKeypair& local_keypair,
                                                               std::span<const std::uint8_t> pinned_desktop_key,
                                                               const StaticKeypair* fixed_ephemeral = nullptr);

/// Message 1, carrying the prologue {protocol, role "phone"} in clear. A
/// second call fails with InvalidHandshakeState.
Result<std::vector<std::uint8_t>, HandshakeError> write_phone_prologue(PairingInitiator& initiator);

/// Consumes the initiator: checks `client_hello`, reads message 2 (whose
/// prologue must name "tavrin-e2ee/1" and role "desktop"), writes message 3
/// around the hello and finishes the handshake. A desktop whose key is not
/// the pinned one gives Crypto(RemoteIdentityMismatch) and message 3 is
/// never returned.
Result<PhoneHandshake, HandshakeError> complete_phone_handshake(PairingInitiator initiator,
                                                                std::span<const std::uint8_t> message_2,
                                                                const PairingClientHello& client_hello);

/// The desktop side. `fixed_ephemeral` is for reproducible tests only.
Result<PairingResponder, HandshakeError> new_pairing_responder(const StaticKeypair& desktop_keypair,
                                                               const StaticKeypair* fixed_ephemeral = nullptr);

/// Reads message 1 (the prologue must name "tavrin-e2ee/1" and role
/// "phone": ProtocolMismatch otherwise) and returns message 2.
Result<std::vector<std::uint8_t>, HandshakeError> answer_phone_prologue(PairingResponder& responder,
                                                                        std::span<const std::uint8_t> message_1);

/// The two halves of answer_phone_prologue, for a desktop that checks a
/// message 1 before it spends anything on it: reading it costs a hash, while
/// writing message 2 costs a key pair and two Diffie-Hellman operations.
/// Each may be called once, in this order (InvalidHandshakeState otherwise).
Result<void, HandshakeError> read_phone_prologue(PairingResponder& responder, std::span<const std::uint8_t> message_1);
Result<std::vector<std::uint8_t>, HandshakeError> write_desktop_prologue(PairingResponder& responder);

/// Consumes the responder: reads message 3, reads and checks the client
/// hello, and finishes the handshake.
Result<DesktopHandshake, HandshakeError> complete_desktop_handshake(PairingResponder responder,
                                                                    std::span<const std::uint8_t> message_3);

}  // namespace dz
