#include "secure_channel/e2ee_session.h"

#include <algorithm>
#include <string>

namespace dz {
namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_hyphenated_uuid(std::string_view t) {
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    bool hyphen_slot = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_slot ? t[i] != '-' : !is_hex(t[i])) return false;
  }
  return true;
}

}  // namespace

bool is_uuid_text_any_form(std::string_view t) {
  switch (t.size()) {
    case 32:
      return std::all_of(t.begin(), t.end(), is_hex);
    case 36:
      return is_hyphenated_uuid(t);
    case 38:
      return t.front() == '{' && t.back() == '}' && is_hyphenated_uuid(t.substr(1, 36));
    case 45:
      return t.substr(0, 9) == "urn:uuid:" && is_hyphenated_uuid(t.substr(9));
    default:
      return false;
  }
}

Result<SecretBytes, E2eeError> decrypt_message(E2eeSession& session, std::span<const std::uint8_t> message) {
  if (message.size() > MAX_E2EE_MESSAGE_BYTES) return fail(E2eeError(E2eeErrc::MessageTooLarge));
  if (message.size() < noise::kTagLen) return fail(E2eeError(E2eeErrc::Noise));
  // The scratch buffer becomes the result: shrinking it keeps the block (and
  // wipes it on release) instead of copying the plaintext into a second one.
  SecretBytes scratch(message.size() + kE2eeScratchHeadroom, 0);
  if (!session.transport_.recv.decrypt_with_ad({}, message, scratch)) return fail(E2eeError(E2eeErrc::Noise));
  // Shrinks only: erase, since g++ 12's optimiser warns on resize's growing
  // path even though the plaintext is always shorter than the scratch.
  scratch.erase(scratch.begin() + static_cast<std::ptrdiff_t>(message.size() - noise::kTagLen), scratch.end());
  return scratch;
}

Result<std::vector<std::uint8_t>, E2eeError> encrypt_message(E2eeSession& session,
                                                             std::span<const std::uint8_t> plaintext) {
  if (plaintext.size() > MAX_E2EE_PLAINTEXT_BYTES) return fail(E2eeError(E2eeErrc::MessageTooLarge));
  std::vector<std::uint8_t> out(plaintext.size() + kE2eeScratchHeadroom, 0);
  std::size_t len = session.transport_.send.encrypted_size(plaintext.size());
  if (!session.transport_.send.encrypt_with_ad({}, plaintext, std::span(out).first(len))) {
    return fail(E2eeError(E2eeErrc::Noise));
  }
  out.resize(len);
  return out;
}

Result<control::ControlEnvelope, E2eeError> decrypt_envelope(E2eeSession& session,
                                                             std::span<const std::uint8_t> message) {
  auto plain = decrypt_message(session, message);
  if (!plain) return std::move(plain).failure();
  std::string_view text(reinterpret_cast<const char*>(plain->data()), plain->size());
  auto envelope = control::parse_control_envelope(text);
  if (!envelope) return fail(E2eeError(E2eeErrc::InvalidEnvelope));
  return std::move(*envelope);
}

Result<std::vector<std::uint8_t>, E2eeError> encrypt_envelope(E2eeSession& session,
                                                              const control::ControlEnvelope& envelope) {
  // The writer appends to a std::string, which cannot wipe the blocks it
  // drops while growing. Reserving room for the largest plaintext we would
  // seal means the buffer never moves for any envelope that can be sent, so
  // the one block we wipe below is the only copy. Only the bytes up to the
  // terminator need it, since the writer only appends (its sorted mode
  // rewrites a closed object in place at the same length): the spare
  // capacity never held any of the plaintext, and wiping all 60 KiB of it
  // took half the time of sealing and opening a heartbeat. An envelope that
  // outgrew the reservation has moved, so its whole last block is wiped; it
  // is refused as too large.
  std::string json;
  json.reserve(MAX_E2EE_PLAINTEXT_BYTES + 1);
  const std::size_t reserved = json.capacity();
  auto wipe_json = [&] {
    secure_wipe(json.data(), json.capacity() == reserved ? json.size() + 1 : json.capacity());
    json.clear();
  };
  auto written = control::write_control_envelope_json(envelope, json);
  if (!written) {
    wipe_json();
    return fail(E2eeError(E2eeErrc::InvalidEnvelope));
  }
  auto sealed = encrypt_message(
      session, std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
  wipe_json();
  return sealed;
}

Result<void, HandshakeError> validate_control_envelope(const control::ControlEnvelope& envelope) {
  if (envelope.protocol != control::E2EE_PROTOCOL || !is_uuid_text_any_form(envelope.message_id)) {
    return fail(HandshakeError(HandshakeErrc::InvalidEnvelope));
  }
  return {};
}

Result<control::ControlEnvelope, HandshakeError> open_control_envelope(E2eeSession& session,
                                                                       std::span<const std::uint8_t> message) {
  auto envelope = decrypt_envelope(session, message);
  if (!envelope) return fail(HandshakeError(envelope.error()));
  auto valid = validate_control_envelope(*envelope);
  if (!valid) return std::move(valid).failure();
  return std::move(*envelope);
}

Result<std::vector<std::uint8_t>, HandshakeError> seal_control_envelope(E2eeSession& session,
                                                                        const control::ControlEnvelope& envelope) {
  auto valid = validate_control_envelope(envelope);
  if (!valid) return std::move(valid).failure();
  auto sealed = encrypt_envelope(session, envelope);
  if (!sealed) return fail(HandshakeError(sealed.error()));
  return std::move(*sealed);
}

}  // namespace dz
