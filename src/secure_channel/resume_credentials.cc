/*
 * Generates a random credential, hands its text to the caller and gives the store only a digest
 * with the phone key and desktop fingerprint. Admission recomputes the digest from the presented
 * text, looks it up, compares the binding, then checks the expiry and moves it forward in the
 * store. Both paths share parse_resume_binding and resume_credential_digest, so a change to either
 * also affects credentials already stored.
 */
#include "secure_channel/resume_credentials.h"

#include <limits>

#include "platform/blake3.h"
#include "platform/clock.h"
#include "platform/random.h"
#include "secure_channel/base64url.h"
#include "secure_channel/secret_bytes.h"

namespace dz {
namespace {

// Needs b to be zero or more, since max - b would itself overflow for a negative b; a sum past the
// maximum becomes the maximum.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  return a > std::numeric_limits<std::int64_t>::max() - b ? std::numeric_limits<std::int64_t>::max() : a + b;
}

bool is_fingerprint_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
}

// Wipes the presented credential however admission ends.
struct WipeOnExit {
  std::string& text;
  ~WipeOnExit() { wipe_string(text); }
};

}  // namespace

// Hashes the 43 characters as text, not the 32 bytes they encode, so issue and admission must both
// pass the encoded form.
CredentialDigest resume_credential_digest(std::string_view credential) {
  return blake3_derive_key(kResumeDigestContext, credential);
}

Result<void, ResumeError> parse_resume_binding(std::string_view phone_public_key,
                                               std::string_view desktop_fingerprint) {
  // 32 bytes are 256 bits, which at 6 bits a character take 43 characters without padding, so keys
  // and credentials share the constant.
  bool key_ok = phone_public_key.size() == kResumeCredentialChars && !has_non_base64url_byte(phone_public_key);
  bool fingerprint_ok = desktop_fingerprint.size() >= 16 && desktop_fingerprint.size() <= 64;
  for (char c : desktop_fingerprint) fingerprint_ok = fingerprint_ok && is_fingerprint_char(c);
  if (!key_ok || !fingerprint_ok) return fail(ResumeError::rejected());
  return {};
}

Task<Result<ResumeCredentialGrant, ResumeError>> issue_resume_credential(ResumeCredentialStore& store,
                                                                                  std::string device_id,
                                                                                  std::string phone_public_key,
                                                                                  std::string desktop_fingerprint) {
  auto binding = parse_resume_binding(phone_public_key, desktop_fingerprint);
  if (!binding) co_return std::move(binding).failure();

  // fill_random aborts rather than return predictable bytes, so Random is
  // never produced on this platform.
  SecretBytes raw(32);
  fill_random(raw);
  std::string credential = base64url_encode(raw);
  drop_secret_bytes(raw);

  CredentialDigest digest = resume_credential_digest(credential);
  std::int64_t now = now_unix_ms();
  std::int64_t expires = saturating_add(now, kResumeCredentialLifetimeMs);
  // A named record, not a temporary inside the co_await: GCC 12 mishandles
  // the lifetime of aggregate temporaries in a co_await operand (a string
  // member ends up freed from the coroutine frame).
  ResumeCredentialRecord record{device_id, digest, std::move(phone_public_key), std::move(desktop_fingerprint),
                                now, expires, now};
  auto saved = co_await store.save_resume_credential(std::move(record));
  if (!saved) {
    // No grant will carry this text, so it is wiped here; on success it moves into the grant
    // instead.
    wipe_string(credential);
    co_return std::move(saved).failure();
  }
  ResumeCredentialGrant grant{std::move(device_id), std::move(credential), expires};
  co_return grant;
}

Task<Result<ResumeCredentialRecord, ResumeError>> admit_resume_credential(ResumeCredentialStore& store,
                                                                          std::string credential,
                                                                          std::string phone_public_key,
                                                                          std::string desktop_fingerprint) {
  // Refers to the by-value parameter in the coroutine frame, which outlives this local, and stands
  // before the first co_return so that no exit skips it.
  WipeOnExit wipe{credential};
  if (credential.size() != kResumeCredentialChars || has_non_base64url_byte(credential)) {
    co_return fail(ResumeError::rejected());
  }
  auto binding = parse_resume_binding(phone_public_key, desktop_fingerprint);
  if (!binding) co_return std::move(binding).failure();

  CredentialDigest digest = resume_credential_digest(credential);
  auto found = co_await store.find_resume_credential(digest);
  if (!found) co_return std::move(found).failure();
  // The outer result reports a store failure; an empty value inside it means the digest is
  // unknown.
  if (!*found) co_return fail(ResumeError::rejected());
  ResumeCredentialRecord record = std::move(**found);
  // A known digest is not enough: after a rotation of the desktop identity
  // or from another phone key the credential is refused.
  if (record.phone_public_key_base64 != phone_public_key || record.desktop_fingerprint != desktop_fingerprint) {
    co_return fail(ResumeError::rejected());
  }
  std::int64_t now = now_unix_ms();
  // The comparison is strict: a credential that expires exactly now is still admitted.
  if (record.expires_at_ms < now) co_return fail(ResumeError::expired());

  std::int64_t expires = saturating_add(now, kResumeCredentialLifetimeMs);
  std::string device_id = record.device_id;
  // The store must accept the new times before admission succeeds; a failure here is returned
  // although the credential matched.
  auto touched = co_await store.touch_resume_credential(std::move(device_id), digest, now, expires);
  if (!touched) co_return std::move(touched).failure();
  // Brings the fetched copy in line with the times just given to the store, without a second
  // lookup.
  record.last_used_at_ms = now;
  record.expires_at_ms = expires;
  co_return record;
}

}  // namespace dz
