// ResumeCredentialRecord and ResumeError: one stored resume credential
// (only its digest, never the credential) and the error of resume admission
// and of its store.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>

namespace dz {

/// The BLAKE3 digest of a resume credential.
using CredentialDigest = std::array<std::uint8_t, 32>;

/// One stored credential; at most one per device.
struct ResumeCredentialRecord {
  std::string device_id;
  CredentialDigest credential_digest{};
  std::string phone_public_key_base64;  // the phone key it is bound to
  std::string desktop_fingerprint;      // of the identity that issued it
  std::int64_t issued_at_ms = 0;
  std::int64_t expires_at_ms = 0;
  std::int64_t last_used_at_ms = 0;

  friend bool operator==(const ResumeCredentialRecord&, const ResumeCredentialRecord&) = default;
};

struct ResumeError {
  enum class Kind { Rejected, Expired, Random, Persistence };

  Kind kind = Kind::Rejected;
  std::string text;  // cause, for Persistence

  static ResumeError rejected() { return {Kind::Rejected, {}}; }
  static ResumeError expired() { return {Kind::Expired, {}}; }
  static ResumeError random() { return {Kind::Random, {}}; }
  static ResumeError persistence(std::string t) { return {Kind::Persistence, std::move(t)}; }

  std::string display() const;
  std::string debug() const;

  friend bool operator==(const ResumeError&, const ResumeError&) = default;
};

}  // namespace dz
