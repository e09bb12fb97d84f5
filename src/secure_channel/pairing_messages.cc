/*
 * Converts the handshake payloads to and from JSON and checks the client hello's contents. One
 * field table per struct drives both its writer and its parser, so the two cannot drift apart.
 * Parsing settles only the shape; validate_pairing_client_hello applies the rules on secrets,
 * protocol and name, and has to be called separately. Buffers and fields that held a hello's
 * secrets are wiped before they are released.
 */
#include "secure_channel/pairing_messages.h"

#include <tuple>
#include <vector>

#include "control/control_envelope.h"
#include "control/record_fields.h"
#include "control/unicode_text.h"
#include "secure_channel/base64url.h"

namespace dz {
namespace {

// Decodes UTF-8 into scalar values; nullopt for malformed input (the JSON
// reader never hands us any, but a hello can be built in code).
std::optional<std::vector<char32_t>> decode_utf8(std::string_view s) {
  std::vector<char32_t> out;
  // A scalar value takes at least one byte, so the byte count is enough room for the whole result.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Step c = next_utf8(s, i);
    // Malformed input gives nullopt, while empty input gives an empty vector.
    if (c.cp < 0) return std::nullopt;
    out.push_back(static_cast<char32_t>(c.cp));
    i += c.len;
  }
  return out;
}

// Trimming affects only this check; the stored name keeps its outer white space. The limit counts
// scalar values, not bytes: 80 letters of two bytes each make 160 bytes and pass, 81 plain letters
// fail.
bool valid_device_name(std::string_view name) {
  std::optional<std::vector<char32_t>> chars = decode_utf8(trim_unicode_white_space(name));
  if (!chars || chars->empty() || chars->size() > kMaxDeviceNameChars) return false;
  for (char32_t c : *chars) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  }
  return true;
}

using control::fields::omit_when_absent;
using control::fields::req;

constexpr auto kHandshakePrologue = std::tuple{
    req("protocol", &HandshakePrologue::protocol),
    req("role", &HandshakePrologue::role),
};

// The array form may end after the device name; a hello that names neither
// secret is read, and refused by validate_pairing_client_hello.
constexpr auto kPairingClientHello = std::tuple{
    req("protocol", &PairingClientHello::protocol),
    req("deviceName", &PairingClientHello::device_name),
    omit_when_absent("oneTimeTicket", &PairingClientHello::one_time_ticket),
    omit_when_absent("resumeCredential", &PairingClientHello::resume_credential),
};
// Counts the leading required entries, protocol and deviceName. It has to grow if another required
// field is added to the table.
constexpr std::size_t kHelloMinElements = 2;

}  // namespace

std::string write_handshake_prologue_json(const HandshakePrologue& prologue) {
  std::string out;
  json::Writer w(out);
  control::fields::write_fields(w, prologue, kHandshakePrologue);
  return out;
}

json::ReadResult<HandshakePrologue> parse_handshake_prologue(std::string_view text) {
  return json::parse_document<HandshakePrologue>(text, [](json::Reader& r) {
    return control::fields::read_record_of<HandshakePrologue>(r, kHandshakePrologue,
                                                              {.unknown = json::UnknownKeys::Refuse});
  });
}

PairingClientHello::~PairingClientHello() { drop_pairing_client_hello(*this); }

void drop_pairing_client_hello(PairingClientHello& hello) {
  // Wiping comes before the resets, which would free the text without clearing it. A second call
  // finds both fields empty and does nothing.
  if (hello.one_time_ticket) wipe_string(*hello.one_time_ticket);
  if (hello.resume_credential) wipe_string(*hello.resume_credential);
  hello.one_time_ticket.reset();
  hello.resume_credential.reset();
}

SecretBytes write_pairing_client_hello_json(const PairingClientHello& hello) {
  // Reserve the worst case (every byte escaped as \u00XX) so the string
  // never reallocates and leaves an unwiped copy of a secret behind.
  auto size_of = [](const std::optional<std::string>& s) { return s ? s->size() : 0; };
  // Keys, quotes and punctuation take 72 bytes when both secrets are present, which 96 covers. A
  // 13-byte protocol, a 5-byte name and a 43-byte ticket give 96 + 6 * 61 = 462.
  std::size_t bound = 96 + 6 * (hello.protocol.size() + hello.device_name.size() +
                                size_of(hello.one_time_ticket) + size_of(hello.resume_credential));
  std::string out;
  out.reserve(bound);
  json::Writer w(out);
  control::fields::write_fields(w, hello, kPairingClientHello);
  SecretBytes bytes(out.begin(), out.end());
  wipe_string(out);
  return bytes;
}

json::ReadResult<PairingClientHello> parse_pairing_client_hello(std::string_view text) {
  return json::parse_document<PairingClientHello>(text, [](json::Reader& r) {
    return control::fields::read_record_of<PairingClientHello>(
        r, kPairingClientHello, {.unknown = json::UnknownKeys::Refuse, .min_array_len = kHelloMinElements});
  });
}

Result<void, HandshakeError> validate_pairing_client_hello(const PairingClientHello& hello) {
  const HandshakeError invalid(HandshakeErrc::InvalidClientHello);
  // Equal flags mean both secrets or neither. This must stay first, because the next line
  // dereferences whichever one is present.
  if (hello.one_time_ticket.has_value() == hello.resume_credential.has_value()) return fail(invalid);
  const std::string& secret = hello.one_time_ticket ? *hello.one_time_ticket : *hello.resume_credential;
  if (hello.protocol != control::E2EE_PROTOCOL) return fail(invalid);
  if (!valid_device_name(hello.device_name)) return fail(invalid);
  // The limits are inclusive byte counts: 16 passes and 15 fails. Whether the secret was ever
  // issued is not decided here.
  if (secret.size() < kMinPairingSecretBytes || secret.size() > kMaxPairingSecretBytes ||
      has_non_base64url_byte(secret)) {
    return fail(invalid);
  }
  return {};
}

}  // namespace dz
