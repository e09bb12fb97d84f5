// The resume-credential store: the `device_resume_credentials` table, read
// and written by nothing else (apart from the cascade of a device deletion).
//
// The store does not judge a credential (device, phone key, expiry); that is
// the caller's. Every operation is one statement, without a transaction.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/result.h"
#include "platform/task.h"
#include "storage/resume_credential_record.h"
#include "storage/store_job.h"

namespace dz {

class ResumeCredentialStore {
 public:
  virtual ~ResumeCredentialStore() = default;

  /// Inserts, or replaces the device's existing credential in place.
  virtual Task<Result<void, ResumeError>> save_resume_credential(ResumeCredentialRecord record) = 0;
  /// nullopt when no credential has the digest.
  virtual Task<Result<std::optional<ResumeCredentialRecord>, ResumeError>> find_resume_credential(
      CredentialDigest digest) = 0;
  /// Sets the last-use and expiry times of the device's credential while it
  /// still has `digest`; Rejected when no row matches both.
  virtual Task<Result<void, ResumeError>> touch_resume_credential(std::string device_id, CredentialDigest digest,
                                                                  std::int64_t last_used_at_ms,
                                                                  std::int64_t expires_at_ms) = 0;
  /// Returns how many it deleted.
  virtual Task<Result<std::uint64_t, ResumeError>> delete_all_resume_credentials() = 0;
};

/// The SQLite implementation. Copies share the connection.
class SqliteResumeCredentialStore final : public ResumeCredentialStore {
 public:
  /// Blocking: creates the parent directory, opens the file, applies the
  /// resume-credential schema. Failure: Persistence with the text.
  static Result<SqliteResumeCredentialStore, ResumeError> open(const std::filesystem::path& path);

  Task<Result<void, ResumeError>> save_resume_credential(ResumeCredentialRecord record) override;
  Task<Result<std::optional<ResumeCredentialRecord>, ResumeError>> find_resume_credential(
      CredentialDigest digest) override;
  Task<Result<void, ResumeError>> touch_resume_credential(std::string device_id, CredentialDigest digest,
                                                          std::int64_t last_used_at_ms,
                                                          std::int64_t expires_at_ms) override;
  Task<Result<std::uint64_t, ResumeError>> delete_all_resume_credentials() override;

  const StoreHandle& connection() const { return connection_; }

 private:
  SqliteResumeCredentialStore(StoreHandle connection, std::shared_ptr<const std::filesystem::path> path)
      : connection_(std::move(connection)), path_(std::move(path)) {}

  StoreHandle connection_;
  std::shared_ptr<const std::filesystem::path> path_;  // kept with the store; no operation reads it
};

}  // namespace dz
