/*
 * Makes phone identities and runs the three-message pairing handshake, either over a transport
 * against a desktop elsewhere or with both halves in process. The phone writes message 1, reads
 * message 2, and finishing its half yields both message 3 and its session. The desktop's session
 * exists only once it has processed message 3.
 */
#include "e2ee_peer/phone_identity.h"

#include <gtest/gtest.h>

#include <utility>

#include "control/control_envelope.h"
#include "secure_channel/base64url.h"

namespace dz::test {

namespace {

// Leaves ticket and credential unset; each factory below fills in exactly one of them.
PhoneIdentity with_hello(StaticKeypair key, std::string name) {
  PhoneIdentity p{std::move(key), {}};
  p.hello.protocol = std::string(control::E2EE_PROTOCOL);
  p.hello.device_name = std::move(name);
  return p;
}

}  // namespace

PhoneIdentity PhoneIdentity::with_ticket(std::string ticket, std::string name) {
  PhoneIdentity p = with_hello(*generate_static_keypair(), std::move(name));
  p.hello.one_time_ticket = std::move(ticket);
  return p;
}

PhoneIdentity PhoneIdentity::with_credential(std::string credential, std::optional<StaticKeypair> key) {
  // Passing a key lets a test resume under the same static key as before; without one the phone
  // appears with a new key.
  PhoneIdentity p = with_hello(key ? *key : *generate_static_keypair(), "Test phone");
  p.hello.resume_credential = std::move(credential);
  return p;
}

std::string PhoneIdentity::key_text() const { return base64url_encode(key.public_key()); }

// `phone` and the bytes behind `desktop_key` are not copied, so they must stay alive until the
// coroutine finishes.
Task<std::optional<E2eeSession>> phone_handshake(MemoryTransport& t, const PhoneIdentity& phone,
                                                 std::span<const std::uint8_t> desktop_key) {
  auto initiator = new_pairing_initiator(phone.key, desktop_key);
  EXPECT_TRUE(initiator.ok());
  if (!initiator) co_return std::nullopt;
  auto m1 = write_phone_prologue(*initiator);
  t.push_frame(std::move(*m1));
  Bytes m2 = co_await t.next_sent();
  auto done = complete_phone_handshake(std::move(*initiator), m2, phone.hello);
  EXPECT_TRUE(done.ok()) << (done.ok() ? "" : done.error().debug());
  if (!done) co_return std::nullopt;
  // Message 3 must still go out before returning, since the desktop cannot complete its half
  // without it.
  t.push_frame(std::move(done->message_3));
  co_return std::move(done->session);
}

SessionPair make_session_pair(std::string device_name) {
  const PhoneIdentity phone =
      PhoneIdentity::with_ticket("ticket_test_0000000000000000000000000000000", std::move(device_name));
  auto desktop_key = generate_static_keypair();
  EXPECT_TRUE(desktop_key.ok());
  auto initiator = new_pairing_initiator(phone.key, desktop_key->public_key());
  auto responder = new_pairing_responder(*desktop_key);
  EXPECT_TRUE(initiator && responder);
  auto m1 = write_phone_prologue(*initiator);
  auto m2 = answer_phone_prologue(*responder, *m1);
  auto done = complete_phone_handshake(std::move(*initiator), *m2, phone.hello);
  EXPECT_TRUE(done.ok());
  auto desktop = complete_desktop_handshake(std::move(*responder), done->message_3);
  EXPECT_TRUE(desktop.ok());
  // The peer description comes from the desktop's half, so tests compare against what was learned
  // through the handshake.
  return SessionPair{std::move(done->session), std::move(desktop->session), std::move(desktop->phone)};
}

}  // namespace dz::test
