// A test phone's own side of the encrypted channel: its static key, the
// hello it pairs or resumes with, and its half of the handshake. The
// admission tests present one to the real admission over a MemoryTransport;
// the peer tests' TestPhone (peer_world.h) is paired from one in process
// (make_session_pair). Compiled once in dz_peer_test_world.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "e2ee_peer/memory_transport.h"
#include "platform/task.h"
#include "secure_channel/e2ee_session.h"
#include "secure_channel/pairing.h"
#include "secure_channel/static_keypair.h"

namespace dz::test {

struct PhoneIdentity {
  StaticKeypair key;
  PairingClientHello hello;

  /// A fresh key and a hello that pairs with the one-time `ticket`.
  static PhoneIdentity with_ticket(std::string ticket, std::string name = "Test phone");
  /// A hello that resumes with `credential`, under `key` or a fresh one.
  static PhoneIdentity with_credential(std::string credential, std::optional<StaticKeypair> key = std::nullopt);
  /// The public key text the desktop sees.
  std::string key_text() const;
};

/// Both ends of one encrypted channel, made by running the real pairing
/// handshake in process: a phone with a ticket hello named `device_name`
/// and a fresh desktop key.
struct SessionPair {
  E2eeSession phone;
  E2eeSession desktop;
  PairedPeer phone_peer;  // what the desktop learned about the phone
};
SessionPair make_session_pair(std::string device_name = "Test phone");

/// Runs the phone's half of the handshake over `t`: messages 1 and 3 pushed,
/// message 2 read. The phone's session, or nullopt (and a test failure) when
/// it could not finish.
Task<std::optional<E2eeSession>> phone_handshake(MemoryTransport& t, const PhoneIdentity& phone,
                                                 std::span<const std::uint8_t> desktop_key);

}  // namespace dz::test
