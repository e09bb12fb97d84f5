// Resume credentials: how a phone that paired once with a ticket comes back
// without a new one.
//
// The credential is a random text only the phone keeps; the store holds a
// keyed digest of it, bound to the phone's static key and to the desktop
// identity's fingerprint at the time of issue. Admission needs the same
// phone key and the same desktop identity, and slides the 180-day expiry
// forward. Both operations are asynchronous only because the store is; they
// hold no lock of their own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "control/task_records.h"
#include "platform/result.h"
#include "platform/task.h"
#include "storage/resume_credential_record.h"
#include "storage/resume_credential_store.h"

namespace dz {

/// The BLAKE3 key-derivation context of credential digests.
inline constexpr std::string_view kResumeDigestContext = "Xohmom U0JL dveblf yvmrdkhjua uuiovn gjcvluc 1";
/// 180 days, counted from the issue and again from every admission.
inline constexpr std::int64_t kResumeCredentialLifetimeMs = 15'552'000'000;
inline constexpr std::size_t kResumeCredentialChars = 43;

/// BLAKE3 in key-derivation mode over the credential text's bytes.
CredentialDigest resume_credential_digest(std::string_view credential);

/// The binding a credential is tied to: a phone public key of exactly 43
/// base64url characters, and a desktop fingerprint of 16 to 64 hexadecimal
/// digits (either case) or "-". Rejected otherwise.
Result<void, ResumeError> parse_resume_binding(std::string_view phone_public_key,
                                               std::string_view desktop_fingerprint);

/// Issues a credential for a device and saves its digest, replacing the
/// device's earlier credential. The caller sends the grant inside the
/// encrypted channel and then wipes the credential text. Rejected for a bad
/// binding (nothing stored); store failures as the store returns them.
Task<Result<ResumeCredentialGrant, ResumeError>> issue_resume_credential(ResumeCredentialStore& store,
                                                                                  std::string device_id,
                                                                                  std::string phone_public_key,
                                                                                  std::string desktop_fingerprint);

/// Admits a presented credential: returns the stored record with its new
/// last-use and expiry times. A malformed credential, an unknown digest, a
/// different phone key and a different desktop identity are all Rejected;
/// an expiry before now is Expired. The credential text is wiped.
Task<Result<ResumeCredentialRecord, ResumeError>> admit_resume_credential(ResumeCredentialStore& store,
                                                                          std::string credential,
                                                                          std::string phone_public_key,
                                                                          std::string desktop_fingerprint);

}  // namespace dz
