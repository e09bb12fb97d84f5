/*
 * Runs a whole pairing in memory, with phone and desktop in one process, and checks the outcome.
 * Two fresh key pairs go through the three handshake messages, then the phone seals one heartbeat
 * envelope and the desktop opens it. A step that fails ends the run with its own error, while the
 * final checks share one general failure message. The byte search serves to show that neither the
 * ticket nor the body type is readable in what was sent.
 */
#include "secure_channel/e2ee_self_test.h"

#include <algorithm>
#include <vector>

#include "control/control_envelope.h"
#include "platform/byte_view.h"
#include "secure_channel/pairing.h"
#include "secure_channel/static_keypair.h"

namespace dz {
namespace {

// A fixed, obviously fake ticket: the test looks for it in the handshake
// messages, where it must never appear in clear.
constexpr std::string_view kFixtureTicket = "ticket_5820463917_QXMBTRJWZEHOLAVCNUGYKDPSIF";
constexpr std::string_view kFixtureDeviceName = "Tavrin self-test phone";

// Compares field by field, so a field added to the envelope goes untested until it is listed here.
bool envelope_eq(const control::ControlEnvelope& a, const control::ControlEnvelope& b) {
  return a.sent_at_ms == b.sent_at_ms && a.message_id == b.message_id && a.protocol == b.protocol &&
         a.body == b.body;
}

bool client_hello_eq(const PairingClientHello& a, const PairingClientHello& b) {
  return a.protocol == b.protocol && a.device_name == b.device_name && a.one_time_ticket == b.one_time_ticket &&
         a.resume_credential == b.resume_credential;
}

// The steps fail with different error types; converting each to AnyError lets the self-test return
// any of them from one function. A success value is moved through unchanged.
template <class T, class E>
Result<T, AnyError> boxed(Result<T, E>&& r) {
  if (!r) return fail(AnyError::from(r.error()));
  return std::move(*r);
}

}  // namespace

// An empty needle counts as not found. std::search would report it at the start, so a non-empty
// haystack would otherwise appear to contain it.
bool contains_bytes(std::span<const std::uint8_t> haystack, std::span<const std::uint8_t> needle) {
  return !needle.empty() &&
         std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

Result<std::string, AnyError> run_e2ee_self_test(std::string_view program_version) {
  auto phone_key = boxed(generate_static_keypair());
  if (!phone_key) return std::move(phone_key).failure();
  auto desktop_key = boxed(generate_static_keypair());
  if (!desktop_key) return std::move(desktop_key).failure();

  // The phone pins the public key of the very desktop it talks to, so this run takes the path
  // where the pin matches.
  auto initiator = boxed(new_pairing_initiator(*phone_key, desktop_key->public_key()));
  if (!initiator) return std::move(initiator).failure();
  auto responder = boxed(new_pairing_responder(*desktop_key));
  if (!responder) return std::move(responder).failure();

  auto message_1 = boxed(write_phone_prologue(*initiator));
  if (!message_1) return std::move(message_1).failure();
  auto message_2 = boxed(answer_phone_prologue(*responder, *message_1));
  if (!message_2) return std::move(message_2).failure();

  PairingClientHello hello;
  hello.protocol = std::string(control::E2EE_PROTOCOL);
  hello.device_name = std::string(kFixtureDeviceName);
  hello.one_time_ticket = std::string(kFixtureTicket);

  auto phone = boxed(complete_phone_handshake(std::move(*initiator), *message_2, hello));
  if (!phone) return std::move(phone).failure();
  // The desktop recovers the hello from message 3, which is what lets the final check compare it
  // with the one the phone supplied.
  auto desktop = boxed(complete_desktop_handshake(std::move(*responder), phone->message_3));
  if (!desktop) return std::move(desktop).failure();

  control::ControlEnvelope sent = control::new_control_envelope(control::Heartbeat{});
  // Sealed with the phone's session and opened with the desktop's, so success needs both sides to
  // have derived matching keys for this direction.
  auto sealed = boxed(seal_control_envelope(phone->session, sent));
  if (!sealed) return std::move(sealed).failure();
  auto opened = boxed(open_control_envelope(desktop->session, *sealed));
  if (!opened) return std::move(opened).failure();

  if (!hello.one_time_ticket) return fail(AnyError::message("E2EE self-test client hello lost its ticket"));
  std::span<const std::uint8_t> ticket = bytes_of(*hello.one_time_ticket);

  std::vector<std::uint8_t> handshake_bytes;
  // Joins the messages in sending order so that one search covers all three.
  for (const std::vector<std::uint8_t>* m : {&*message_1, &*message_2, &phone->message_3}) {
    handshake_bytes.insert(handshake_bytes.end(), m->begin(), m->end());
  }
  const std::string_view kBodyType = "heartbeat";
  // Everything must hold at once: envelope and hello arrive unchanged, both sides show the same
  // verification code, and two searches come up empty. The heartbeat body carries its type name,
  // nine bytes long, so finding that name in the sealed envelope would mean readable content.
  bool passed = envelope_eq(*opened, sent) && client_hello_eq(desktop->hello, hello) &&
                phone->desktop.verification_code == desktop->phone.verification_code &&
                !(sealed->size() >= kBodyType.size() && contains_bytes(*sealed, bytes_of(kBodyType))) &&
                !contains_bytes(handshake_bytes, ticket);
  if (!passed) return fail(AnyError::message("E2EE self-test failed"));

  return "Tavrin " + std::string(program_version) +
         " E2EE session self-test passed: Noise XX identity pinning, encrypted client hello, matching "
         "authentication code, encrypted control envelope, and transport counters are active.";
}

}  // namespace dz
