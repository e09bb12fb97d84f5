#include "secure_channel/pairing_messages.h"

#include <array>
#include <functional>
#include <vector>

#include "control/control_envelope.h"
#include "control/unicode_text.h"
#include "secure_channel/base64url.h"

namespace dz {
namespace {

// Decodes UTF-8 into scalar values; nullopt for malformed input (the JSON
// reader never hands us any, but a hello can be built in code).
std::optional<std::vector<char32_t>> decode_utf8(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Step c = next_utf8(s, i);
    if (c.cp < 0) return std::nullopt;
    out.push_back(static_cast<char32_t>(c.cp));
    i += c.len;
  }
  return out;
}

bool valid_device_name(std::string_view name) {
  std::optional<std::vector<char32_t>> chars = decode_utf8(trim_unicode_white_space(name));
  if (!chars || chars->empty() || chars->size() > kMaxDeviceNameChars) return false;
  for (char32_t c : *chars) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  }
  return true;
}

json::ReadResult<void> read_into(json::Reader& r, std::string& out) {
  auto s = r.read_string();
  if (!s) return std::move(s).failure();
  out = std::move(*s);
  return {};
}

json::ReadResult<void> read_optional_into(json::Reader& r, std::optional<std::string>& out) {
  auto null = r.try_null();
  if (!null) return std::move(null).failure();
  if (*null) {
    out.reset();
    return {};
  }
  auto s = r.read_string();
  if (!s) return std::move(s).failure();
  out = std::move(*s);
  return {};
}

}  // namespace

std::string write_handshake_prologue_json(const HandshakePrologue& prologue) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("protocol");
  w.string(prologue.protocol);
  w.key("role");
  w.string(prologue.role);
  w.end_object();
  return out;
}

json::ReadResult<HandshakePrologue> parse_handshake_prologue(std::string_view text) {
  static constexpr json::FieldSpec kFields[] = {{"protocol"}, {"role"}};
  return json::parse_document<HandshakePrologue>(text, [](json::Reader& r) -> json::ReadResult<HandshakePrologue> {
    HandshakePrologue p;
    json::RecordOptions options;
    options.unknown = json::UnknownKeys::Refuse;
    auto seen = json::read_record(r, kFields, options, [&](std::size_t i) -> json::ReadResult<void> {
      return read_into(r, i == 0 ? p.protocol : p.role);
    });
    if (!seen) return std::move(seen).failure();
    return p;
  });
}

PairingClientHello::~PairingClientHello() { drop_pairing_client_hello(*this); }

void drop_pairing_client_hello(PairingClientHello& hello) {
  if (hello.one_time_ticket) wipe_string(*hello.one_time_ticket);
  if (hello.resume_credential) wipe_string(*hello.resume_credential);
  hello.one_time_ticket.reset();
  hello.resume_credential.reset();
}

SecretBytes write_pairing_client_hello_json(const PairingClientHello& hello) {
  // Reserve the worst case (every byte escaped as \u00XX) so the string
  // never reallocates and leaves an unwiped copy of a secret behind.
  auto size_of = [](const std::optional<std::string>& s) { return s ? s->size() : 0; };
  std::size_t bound = 96 + 6 * (hello.protocol.size() + hello.device_name.size() +
                                size_of(hello.one_time_ticket) + size_of(hello.resume_credential));
  std::string out;
  out.reserve(bound);
  json::Writer w(out);
  w.begin_object();
  w.key("protocol");
  w.string(hello.protocol);
  w.key("deviceName");
  w.string(hello.device_name);
  if (hello.one_time_ticket) {
    w.key("oneTimeTicket");
    w.string(*hello.one_time_ticket);
  }
  if (hello.resume_credential) {
    w.key("resumeCredential");
    w.string(*hello.resume_credential);
  }
  w.end_object();
  SecretBytes bytes(out.begin(), out.end());
  wipe_string(out);
  return bytes;
}

json::ReadResult<PairingClientHello> parse_pairing_client_hello(std::string_view text) {
  static constexpr json::FieldSpec kFields[] = {
      {"protocol"}, {"deviceName"}, {"oneTimeTicket", false}, {"resumeCredential", false}};
  return json::parse_document<PairingClientHello>(
      text, [](json::Reader& r) -> json::ReadResult<PairingClientHello> {
        PairingClientHello h;
        json::RecordOptions options;
        options.unknown = json::UnknownKeys::Refuse;
        options.min_array_len = 2;
        auto seen = json::read_record(r, kFields, options, [&](std::size_t i) -> json::ReadResult<void> {
          switch (i) {
            case 0: return read_into(r, h.protocol);
            case 1: return read_into(r, h.device_name);
            case 2: return read_optional_into(r, h.one_time_ticket);
            default: return read_optional_into(r, h.resume_credential);
          }
        });
        if (!seen) return std::move(seen).failure();
        return h;
      });
}

Result<void, HandshakeError> validate_pairing_client_hello(const PairingClientHello& hello) {
  const HandshakeError invalid(HandshakeErrc::InvalidClientHello);
  if (hello.one_time_ticket.has_value() == hello.resume_credential.has_value()) return fail(invalid);
  const std::string& secret = hello.one_time_ticket ? *hello.one_time_ticket : *hello.resume_credential;
  if (hello.protocol != control::E2EE_PROTOCOL) return fail(invalid);
  if (!valid_device_name(hello.device_name)) return fail(invalid);
  if (secret.size() < kMinPairingSecretBytes || secret.size() > kMaxPairingSecretBytes ||
      has_non_base64url_byte(secret)) {
    return fail(invalid);
  }
  return {};
}

}  // namespace dz
