/*
 * Keeps resume credentials in the SQLite table `device_resume_credentials`, one row per device,
 * looked up by digest. Each operation packs its arguments and one SQL statement into a job and
 * hands it to run_store_job with the shared connection; the job prepares, binds and runs, and
 * returns the first failure it meets. A credential is saved, found by its digest, then touched to
 * move its times. Because other jobs may run between the find and the touch, the touch checks
 * again that the row is still the same credential.
 */
#include "storage/resume_credential_store.h"

#include <algorithm>
#include <utility>

#include "storage/schema.h"

namespace dz {

namespace {

using sql::Connection;
using sql::Param;
using sql::Statement;
template <class T>
using ResumeResult = Result<T, ResumeError>;

// Reads columns by position, so the SELECT in find_resume_credential must keep its order: 0 device
// id, 1 digest, 2 phone key, 3 desktop fingerprint, 4 to 6 the issue, expiry and last-use times.
// Any column that fails to read fails the whole row.
ResumeResult<ResumeCredentialRecord> map_credential_row(const Statement& row) {
  ResumeCredentialRecord r;
  auto digest = row.blob(1);
  if (!digest) return std::move(digest).failure();
  // Must come before the copy: the target is a fixed array of 32 bytes, so a 33-byte blob would
  // write past its end and a 31-byte one would leave a trailing zero. A wrong length is an error,
  // not an absent credential.
  if (digest->size() != r.credential_digest.size()) {
    return fail(Statement::conversion_error(1, "Blob", "resume credential digest must contain 32 bytes"));
  }
  std::copy(digest->begin(), digest->end(), r.credential_digest.begin());

  auto device_id = row.text(0);
  if (!device_id) return std::move(device_id).failure();
  r.device_id = std::move(*device_id);
  auto phone_key = row.text(2);
  if (!phone_key) return std::move(phone_key).failure();
  r.phone_public_key_base64 = std::move(*phone_key);
  auto desktop = row.text(3);
  if (!desktop) return std::move(desktop).failure();
  r.desktop_fingerprint = std::move(*desktop);
  auto issued = row.integer(4);
  if (!issued) return std::move(issued).failure();
  r.issued_at_ms = *issued;
  auto expires = row.integer(5);
  if (!expires) return std::move(expires).failure();
  r.expires_at_ms = *expires;
  auto last_used = row.integer(6);
  if (!last_used) return std::move(last_used).failure();
  r.last_used_at_ms = *last_used;
  return r;
}

}  // namespace

Result<SqliteResumeCredentialStore, ResumeError> SqliteResumeCredentialStore::open(const std::filesystem::path& path) {
  auto db = open_store_database(path, StoreSchema::ResumeCredential);
  if (!db) return std::move(db).failure();
  return SqliteResumeCredentialStore(std::make_shared<StoreConnection>(std::move(*db)),
                                     std::make_shared<const std::filesystem::path>(path));
}

Task<Result<void, ResumeError>> SqliteResumeCredentialStore::save_resume_credential(ResumeCredentialRecord record) {
  // The job owns the record, so it does not depend on the coroutine's parameter.
  auto body = [record = std::move(record)](Connection& db) -> ResumeResult<void> {
    // One statement both inserts and replaces. If device A holds digest D1 and is saved with D2,
    // its row is overwritten in all six other columns, and a later search for D1 finds nothing. A
    // new column must be added to the update list too, or a replaced row would keep its old value.
    auto stmt = db.prepare(
        "INSERT INTO device_resume_credentials (\n"
        "device_id, credential_digest, phone_public_key_base64,\n"
        "desktop_fingerprint, issued_at_ms, expires_at_ms, last_used_at_ms\n"
        ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)\n"
        "ON CONFLICT(device_id) DO UPDATE SET\n"
        "credential_digest = excluded.credential_digest,\n"
        "phone_public_key_base64 = excluded.phone_public_key_base64,\n"
        "desktop_fingerprint = excluded.desktop_fingerprint,\n"
        "issued_at_ms = excluded.issued_at_ms,\n"
        "expires_at_ms = excluded.expires_at_ms,\n"
        "last_used_at_ms = excluded.last_used_at_ms");
    if (!stmt) return std::move(stmt).failure();
    auto bound =
        stmt->bind({record.device_id, Param::blob(record.credential_digest), record.phone_public_key_base64,
                    record.desktop_fingerprint, record.issued_at_ms, record.expires_at_ms, record.last_used_at_ms});
    if (!bound) return std::move(bound).failure();
    if (auto r = stmt->run(); !r) return std::move(r).failure();
    return {};
  };
  co_return co_await run_store_job(connection_, std::move(body));
}

Task<Result<std::optional<ResumeCredentialRecord>, ResumeError>> SqliteResumeCredentialStore::find_resume_credential(
    CredentialDigest digest) {
  // Expiry is not part of the search: a row whose `expires_at_ms` has passed is still returned,
  // and the caller has to compare the times.
  auto body = [digest](Connection& db) -> ResumeResult<std::optional<ResumeCredentialRecord>> {
    auto stmt = db.prepare(
        "SELECT device_id, credential_digest, phone_public_key_base64,\n"
        "desktop_fingerprint, issued_at_ms, expires_at_ms, last_used_at_ms\n"
        "FROM device_resume_credentials\n"
        "WHERE credential_digest = ?1");
    if (!stmt) return std::move(stmt).failure();
    if (auto b = stmt->bind({Param::blob(digest)}); !b) return std::move(b).failure();
    auto row = stmt->step();
    if (!row) return std::move(row).failure();
    // No match is a success holding an empty optional, which keeps an unknown digest apart from a
    // failed read.
    if (!*row) return std::optional<ResumeCredentialRecord>();
    auto r = map_credential_row(*stmt);
    if (!r) return std::move(r).failure();
    return std::optional<ResumeCredentialRecord>(std::move(*r));
  };
  co_return co_await run_store_job(connection_, std::move(body));
}

Task<Result<void, ResumeError>> SqliteResumeCredentialStore::touch_resume_credential(std::string device_id,
                                                                                     CredentialDigest digest,
                                                                                     std::int64_t last_used_at_ms,
                                                                                     std::int64_t expires_at_ms) {
  auto body = [device_id = std::move(device_id), digest, last_used_at_ms,
               expires_at_ms](Connection& db) -> ResumeResult<void> {
    // Both device and digest must match. If A's D1 was found but D2 has been saved since, the
    // update for A and D1 matches no row, changes() is 0 and the result is Rejected, leaving D2's
    // times alone. SQLite counts matched rows even when the values stay equal, so repeating a
    // touch with the same times still succeeds.
    auto stmt = db.prepare(
        "UPDATE device_resume_credentials\n"
        "SET last_used_at_ms = ?1, expires_at_ms = ?2\n"
        "WHERE device_id = ?3 AND credential_digest = ?4");
    if (!stmt) return std::move(stmt).failure();
    auto bound = stmt->bind({last_used_at_ms, expires_at_ms, device_id, Param::blob(digest)});
    if (!bound) return std::move(bound).failure();
    if (auto r = stmt->run(); !r) return std::move(r).failure();
    // The credential may have been replaced, deleted or invalidated
    // since it was found; extending it then would revive a stale one.
    if (db.changes() != 1) return fail(ResumeError::rejected());
    return {};
  };
  co_return co_await run_store_job(connection_, std::move(body));
}

Task<Result<std::uint64_t, ResumeError>> SqliteResumeCredentialStore::delete_all_resume_credentials() {
  auto body = [](Connection& db) -> ResumeResult<std::uint64_t> {
    // Has no WHERE clause, so it removes the credentials of every device.
    auto stmt = db.prepare("DELETE FROM device_resume_credentials");
    if (!stmt) return std::move(stmt).failure();
    if (auto b = stmt->bind({}); !b) return std::move(b).failure();
    if (auto r = stmt->run(); !r) return std::move(r).failure();
    // The number of rows removed; an empty table gives 0, which is a success.
    return static_cast<std::uint64_t>(db.changes());
  };
  co_return co_await run_store_job(connection_, std::move(body));
}

}  // namespace dz
