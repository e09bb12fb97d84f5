// Errors of the encrypted channel (E2eeError) and of the pairing handshake
// and envelope sealing (HandshakeError).
//
// Display texts are what logs and error chains show; debug forms are the
// variant names, printed after "Error: " when a self-test ends on one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dz {

enum class E2eeErrc : std::uint8_t {
  InvalidProtocol,
  Noise,
  /// Completes the set for other users of the type; no operation of the
  /// channel returns it (a random failure inside Noise surfaces as Noise).
  Random,
  HandshakeIncomplete,
  RemoteIdentityMismatch,
  MessageTooLarge,
  InvalidEnvelope,
};

class E2eeError {
 public:
  constexpr E2eeError(E2eeErrc code) : code_(code) {}
  E2eeErrc code() const { return code_; }
  std::string display() const;
  std::string debug() const;
  friend bool operator==(const E2eeError&, const E2eeError&) = default;

 private:
  E2eeErrc code_;
};

std::string_view e2ee_errc_name(E2eeErrc code);
std::string_view e2ee_errc_text(E2eeErrc code);

enum class HandshakeErrc : std::uint8_t {
  Crypto,  // wraps an E2eeError
  InvalidHandshakeState,
  InvalidPinnedIdentity,
  ProtocolMismatch,
  InvalidClientHello,
  InvalidEnvelope,
  Serialization,
};

class HandshakeError {
 public:
  constexpr HandshakeError(HandshakeErrc code) : code_(code), crypto_(E2eeErrc::Noise) {}
  constexpr HandshakeError(E2eeError crypto) : code_(HandshakeErrc::Crypto), crypto_(crypto) {}

  HandshakeErrc code() const { return code_; }
  /// The wrapped error; meaningful only when code() is Crypto.
  E2eeError crypto() const { return crypto_; }

  /// The Crypto form shows the wrapped error's text.
  std::string display() const;
  /// "Crypto(MessageTooLarge)" or the variant name.
  std::string debug() const;
  friend bool operator==(const HandshakeError& a, const HandshakeError& b) {
    return a.code_ == b.code_ && (a.code_ != HandshakeErrc::Crypto || a.crypto_ == b.crypto_);
  }

 private:
  HandshakeErrc code_;
  E2eeError crypto_;
};

std::string_view handshake_errc_name(HandshakeErrc code);

}  // namespace dz
