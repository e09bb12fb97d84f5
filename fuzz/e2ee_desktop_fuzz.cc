// The desktop side of the encrypted channel under hostile input, with fixed
// keys so that every input replays exactly. The first byte picks the entry:
//   0  message 1 as received                      (answer_phone_prologue)
//   1  message 3 as received, after a good 1 and 2 (complete_desktop_handshake)
//   2  the client hello's plaintext, sealed into a genuine message 3
//   3  a transport message as received            (open_control_envelope)
//   4  an envelope's plaintext, sealed by a genuine phone session
// Entries 2 and 4 reach the JSON readers and checks behind the encryption,
// which random ciphertext never would. Entries 3 and 4 use one pair of
// sessions set up once per process, so they cost a seal and an open rather
// than a handshake; the pair stays in step because every message sealed on
// one side is opened on the other, and a message that fails to open uses
// no nonce. Any outcome is fine except a crash, a sanitizer report, or a
// result that contradicts the checks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "control/control_envelope.h"
#include "secure_channel/e2ee_handshake.h"
#include "secure_channel/e2ee_session.h"
#include "secure_channel/pairing.h"

namespace {

using dz::StaticKeypair;
using Bytes = std::vector<std::uint8_t>;
using ConstBytes = std::span<const std::uint8_t>;

void check(bool ok) {
  if (!ok) std::abort();
}

StaticKeypair fixed_key(std::uint8_t seed) {
  dz::SecretBytes raw(32);
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
  auto k = dz::derive_static_keypair(std::move(raw));
  check(k.ok());
  return *k;
}

ConstBytes bytes_of(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

struct Keys {
  StaticKeypair phone = fixed_key(1), phone_e = fixed_key(2);
  StaticKeypair desktop = fixed_key(3), desktop_e = fixed_key(4);
};

const Keys& keys() {
  static const Keys k;
  return k;
}

constexpr std::string_view kPrologue = R"({"protocol":"tavrin-e2ee/1","role":"phone"})";
constexpr std::string_view kHello =
    R"({"protocol":"tavrin-e2ee/1","deviceName":"fuzz phone","oneTimeTicket":"AAAAAAAAAAAAAAAAAAAAAA"})";

// A phone-side handshake that has written message 1, and a desktop that has
// answered it; `message_2` is the answer.
struct HalfWay {
  dz::E2eeHandshake phone;
  dz::PairingResponder desktop;
  Bytes message_2;
};

HalfWay half_way() {
  auto phone = dz::new_initiator_handshake(keys().phone, std::nullopt, &keys().phone_e);
  auto desktop = dz::new_pairing_responder(keys().desktop, &keys().desktop_e);
  check(phone.ok() && desktop.ok());
  auto m1 = dz::write_handshake_message(*phone, bytes_of(kPrologue));
  check(m1.ok());
  auto m2 = dz::answer_phone_prologue(*desktop, *m1);
  check(m2.ok());
  return {std::move(*phone), std::move(*desktop), std::move(*m2)};
}

// Completes the handshake with `hello` as message 3's plaintext.
std::optional<dz::DesktopHandshake> finish_with(ConstBytes hello, std::optional<dz::E2eeSession>* phone_session) {
  HalfWay h = half_way();
  check(dz::read_handshake_message(h.phone, h.message_2).ok());
  auto m3 = dz::write_handshake_message(h.phone, hello);
  if (!m3) {
    check(hello.size() > dz::MAX_E2EE_PLAINTEXT_BYTES);
    return std::nullopt;
  }
  auto desktop = dz::complete_desktop_handshake(std::move(h.desktop), *m3);
  if (!desktop) return std::nullopt;
  check(dz::validate_pairing_client_hello(desktop->hello).ok());
  if (phone_session != nullptr) {
    auto s = dz::finish_handshake(std::move(h.phone));
    check(s.ok());
    phone_session->emplace(std::move(*s));
  }
  return std::move(*desktop);
}

// The established pair behind entries 3 and 4.
struct Established {
  dz::E2eeSession desktop;
  dz::E2eeSession phone;
};

Established& established() {
  static Established* pair = [] {
    std::optional<dz::E2eeSession> phone;
    auto d = finish_with(bytes_of(kHello), &phone);
    check(d.has_value() && phone.has_value());
    return new Established{std::move(d->session), std::move(*phone)};
  }();
  return *pair;
}

void after_open(dz::E2eeSession& desktop, dz::E2eeSession* phone,
                const dz::Result<dz::control::ControlEnvelope, dz::HandshakeError>& opened) {
  if (!opened) return;
  check(opened->protocol == dz::control::E2EE_PROTOCOL && dz::is_uuid_text_any_form(opened->message_id));
  // Whatever was accepted can be sealed back, unless it no longer fits.
  auto sealed = dz::seal_control_envelope(desktop, *opened);
  if (!sealed) {
    check(sealed.error() == dz::HandshakeError(dz::E2eeError(dz::E2eeErrc::MessageTooLarge)));
    return;
  }
  if (phone != nullptr) {
    auto back = dz::open_control_envelope(*phone, *sealed);
    check(back.ok() && back->body == opened->body && back->message_id == opened->message_id);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  ConstBytes input(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0: {
      auto desktop = dz::new_pairing_responder(keys().desktop, &keys().desktop_e);
      check(desktop.ok());
      (void)dz::answer_phone_prologue(*desktop, input);
      break;
    }
    case 1: {
      HalfWay h = half_way();
      (void)dz::complete_desktop_handshake(std::move(h.desktop), input);
      break;
    }
    case 2:
      (void)finish_with(input, nullptr);
      break;
    case 3: {
      Established& e = established();
      after_open(e.desktop, &e.phone, dz::open_control_envelope(e.desktop, input));
      break;
    }
    case 4: {
      Established& e = established();
      auto sealed = dz::encrypt_message(e.phone, input);
      if (!sealed) {
        check(input.size() > dz::MAX_E2EE_PLAINTEXT_BYTES);
        break;
      }
      after_open(e.desktop, &e.phone, dz::open_control_envelope(e.desktop, *sealed));
      break;
    }
  }
  return 0;
}
