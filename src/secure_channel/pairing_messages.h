// The JSON payloads of the pairing handshake: HandshakePrologue (messages 1
// and 2) and PairingClientHello (message 3, phone to desktop).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "control/json.h"
#include "platform/result.h"
#include "secure_channel/e2ee_error.h"
#include "secure_channel/secret_bytes.h"

namespace dz {

inline constexpr std::string_view kRolePhone = "phone";
inline constexpr std::string_view kRoleDesktop = "desktop";
/// The name a phone gives the desktop in its PairedPeer.
inline constexpr std::string_view kDesktopPeerName = "Desktop";
/// The longest device name, in Unicode scalar values after trimming.
inline constexpr std::size_t kMaxDeviceNameChars = 80;
inline constexpr std::size_t kMinPairingSecretBytes = 16;
inline constexpr std::size_t kMaxPairingSecretBytes = 256;

/// {"protocol":..., "role":...}. The role is compared by the handshake, not
/// by the reader.
struct HandshakePrologue {
  std::string protocol;
  std::string role;
};

std::string write_handshake_prologue_json(const HandshakePrologue& prologue);
/// Any key order, or the array form; an unknown, repeated or missing key
/// fails.
json::ReadResult<HandshakePrologue> parse_handshake_prologue(std::string_view json);

/// The phone's hello: its name and one admission secret. The two secrets
/// are wiped when the hello is released (drop_pairing_client_hello).
struct PairingClientHello {
  std::string protocol;
  std::string device_name;
  std::optional<std::string> one_time_ticket;
  std::optional<std::string> resume_credential;

  PairingClientHello() = default;
  PairingClientHello(const PairingClientHello&) = default;
  PairingClientHello(PairingClientHello&&) = default;
  PairingClientHello& operator=(const PairingClientHello&) = default;
  PairingClientHello& operator=(PairingClientHello&&) = default;
  ~PairingClientHello();

  friend bool operator==(const PairingClientHello&, const PairingClientHello&) = default;
};

/// Wipes the hello's ticket and credential (also done by its destructor).
void drop_pairing_client_hello(PairingClientHello& hello);

/// Compact JSON in key order protocol, deviceName, oneTimeTicket,
/// resumeCredential; absent secrets are left out.
SecretBytes write_pairing_client_hello_json(const PairingClientHello& hello);
/// Any key order, null counting as absent for the two secrets, or the array
/// form (the secrets may be missing at its end); unknown or repeated keys
/// fail.
json::ReadResult<PairingClientHello> parse_pairing_client_hello(std::string_view json);

/// InvalidClientHello unless: exactly one secret is present; the protocol
/// is "tavrin-e2ee/1"; the device name, trimmed of Unicode white space, is
/// 1 to 80 characters with no control character (below U+0020 or U+007F to
/// U+009F); the secret is 16 to 256 base64url bytes.
Result<void, HandshakeError> validate_pairing_client_hello(const PairingClientHello& hello);

}  // namespace dz
