/*
 * Turns the error codes of the encrypted channel and of the pairing handshake into fixed texts and
 * names. Each switch returns for every listed code, so the line after it answers only for a value
 * outside the enumeration. A handshake error that wraps a channel error hands both of its forms to
 * that inner error, so the underlying cause still reaches the output.
 */
#include "secure_channel/e2ee_error.h"

namespace dz {

std::string_view e2ee_errc_name(E2eeErrc code) {
  // No default label here or in the other switches, so a compiler that warns about unhandled
  // enumerators can point out a newly added code.
  switch (code) {
    case E2eeErrc::InvalidProtocol: return "InvalidProtocol";
    case E2eeErrc::Noise: return "Noise";
    case E2eeErrc::Random: return "Random";
    case E2eeErrc::HandshakeIncomplete: return "HandshakeIncomplete";
    case E2eeErrc::RemoteIdentityMismatch: return "RemoteIdentityMismatch";
    case E2eeErrc::MessageTooLarge: return "MessageTooLarge";
    case E2eeErrc::InvalidEnvelope: return "InvalidEnvelope";
  }
  return "Unknown";
}

std::string_view e2ee_errc_text(E2eeErrc code) {
  switch (code) {
    case E2eeErrc::InvalidProtocol: return "invalid Noise protocol configuration";
    case E2eeErrc::Noise: return "cryptographic operation failed";
    case E2eeErrc::Random: return "operating-system random source failed";
    case E2eeErrc::HandshakeIncomplete: return "handshake is not complete";
    case E2eeErrc::RemoteIdentityMismatch:
      return "the remote identity does not match the key pinned by the pairing offer";
    case E2eeErrc::MessageTooLarge: return "encrypted message is too large";
    case E2eeErrc::InvalidEnvelope: return "encrypted message contains an invalid Tavrin envelope";
  }
  return "unknown E2EE error";
}

// The views point at string literals, which live as long as the program; the copy gives the caller
// a string of its own.
std::string E2eeError::display() const { return std::string(e2ee_errc_text(code_)); }
std::string E2eeError::debug() const { return std::string(e2ee_errc_name(code_)); }

std::string_view handshake_errc_name(HandshakeErrc code) {
  switch (code) {
    case HandshakeErrc::Crypto: return "Crypto";
    case HandshakeErrc::InvalidHandshakeState: return "InvalidHandshakeState";
    case HandshakeErrc::InvalidPinnedIdentity: return "InvalidPinnedIdentity";
    case HandshakeErrc::ProtocolMismatch: return "ProtocolMismatch";
    case HandshakeErrc::InvalidClientHello: return "InvalidClientHello";
    case HandshakeErrc::InvalidEnvelope: return "InvalidEnvelope";
    case HandshakeErrc::Serialization: return "Serialization";
  }
  return "Unknown";
}

std::string HandshakeError::display() const {
  switch (code_) {
    // A wrapped MessageTooLarge reads "encrypted message is too large", exactly as the bare
    // channel error does, with no sign of the wrapping.
    case HandshakeErrc::Crypto: return crypto_.display();
    case HandshakeErrc::InvalidHandshakeState: return "invalid E2EE handshake state";
    case HandshakeErrc::InvalidPinnedIdentity: return "the pinned desktop identity is invalid";
    case HandshakeErrc::ProtocolMismatch: return "the peer selected a different Tavrin protocol";
    case HandshakeErrc::InvalidClientHello: return "the encrypted pairing client hello is invalid";
    case HandshakeErrc::InvalidEnvelope: return "the encrypted Tavrin control envelope is invalid";
    case HandshakeErrc::Serialization: return "could not encode or decode the E2EE handshake";
  }
  return "unknown handshake error";
}

std::string HandshakeError::debug() const {
  // Only the Crypto code may print crypto_: the constructor for plain codes fills it with Noise,
  // which would name a cause that never occurred. A wrapped InvalidEnvelope gives
  // "Crypto(InvalidEnvelope)", the handshake's own code just "InvalidEnvelope".
  if (code_ == HandshakeErrc::Crypto) return "Crypto(" + crypto_.debug() + ")";
  return std::string(handshake_errc_name(code_));
}

}  // namespace dz
