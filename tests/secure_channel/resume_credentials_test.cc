/*
 * Tests the credentials with which a paired phone resumes its connection. Issuing stores a record
 * under a keyed digest and hands the credential text to the caller; admitting checks the text,
 * looks up the digest, compares phone key and desktop fingerprint, and extends the expiry. Calls
 * pass through ProbeStore, which counts them and can make a save fail, to a real SQLite store in a
 * temporary directory. A fake clock drives expiry, and devices are registered before credentials
 * are issued to them.
 */
#include "secure_channel/resume_credentials.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>

#include "platform/blake3.h"
#include "platform/clock.h"
#include "secure_channel/base64url.h"
#include "storage/device_store.h"
#include "storage/storage_test_util.h"
#include "test_support/test_support.h"

namespace dz {
namespace {

using test::run;

std::atomic<std::int64_t> g_resume_now{1'700'000'000'000};
std::int64_t resume_clock() { return g_resume_now.load(); }

// 43 characters carry 258 bits, two more than 32 bytes need. A stands for zero, so the spare bits
// are clear and the text is a canonical encoding.
const std::string kPhoneKey = std::string(42, 'p') + "A";   // 43 base64url characters
const std::string kOtherPhoneKey = std::string(42, 'q') + "A";
const std::string kDesktop = "0A1B-2C3D-4E5F-6071-8293";
// Differs from kDesktop in the first group only, and is equally well formed.
const std::string kRotatedDesktop = "FFFF-2C3D-4E5F-6071-8293";

// Counts calls and fails on demand, in front of the real store.
class ProbeStore : public ResumeCredentialStore {
 public:
  explicit ProbeStore(ResumeCredentialStore& inner) : inner_(inner) {}
  Task<Result<void, ResumeError>> save_resume_credential(ResumeCredentialRecord r) override {
    ++calls;
    // Returns before the real store is reached, so a simulated failure leaves nothing saved.
    if (fail_save) co_return fail(ResumeError::persistence("disk I/O error"));
    co_return co_await inner_.save_resume_credential(std::move(r));
  }
  Task<Result<std::optional<ResumeCredentialRecord>, ResumeError>> find_resume_credential(CredentialDigest d) override {
    ++calls;
    co_return co_await inner_.find_resume_credential(d);
  }
  Task<Result<void, ResumeError>> touch_resume_credential(std::string id, CredentialDigest d, std::int64_t used,
                                                          std::int64_t expires) override {
    ++calls;
    co_return co_await inner_.touch_resume_credential(std::move(id), d, used, expires);
  }
  Task<Result<std::uint64_t, ResumeError>> delete_all_resume_credentials() override {
    ++calls;
    co_return co_await inner_.delete_all_resume_credentials();
  }
  int calls = 0;
  bool fail_save = false;

 private:
  // Not owned: the wrapped store must outlive this object.
  ResumeCredentialStore& inner_;
};

class ResumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_resume_now = 1'700'000'000'000;
    set_clock_source_for_test(&resume_clock);
    std::filesystem::path db = dir_.path() / "tavrin.db";
    auto devices = SqliteDeviceStore::open(db);
    ASSERT_TRUE(devices.ok());
    // The IDs also give each device its own fingerprint and key, as the registry refuses a
    // duplicate fingerprint. The device store closes when SetUp ends, but the rows stay in the
    // file that the credential store opens next.
    for (const char* id : {"d1", "d2"}) {
      DeviceRecord d{id, id, std::string("FP-") + id, std::string("key-") + id, DeviceStatus::Pending, 1, 1};
      ASSERT_TRUE(run(devices->apply_device_command(DeviceCommand::Register{d})).ok());
    }
    auto store = SqliteResumeCredentialStore::open(db);
    ASSERT_TRUE(store.ok());
    sqlite_.emplace(std::move(*store));
    // The probe must refer to the store inside sqlite_, not to the local one, which has been moved
    // from and is about to go away.
    probe_.emplace(*sqlite_);
  }
  void TearDown() override { set_clock_source_for_test(nullptr); }

  // Always binds to kDesktop. A failed issue is recorded and returns an empty grant, so the test
  // goes on without reading an error result as a value.
  ResumeCredentialGrant issue(std::string device = "d1", std::string key = kPhoneKey) {
    auto g = run(issue_resume_credential(*probe_, std::move(device), std::move(key), kDesktop));
    EXPECT_TRUE(g.ok()) << g.error().debug();
    return g.ok() ? *g : ResumeCredentialGrant{};
  }
  Result<ResumeCredentialRecord, ResumeError> admit(std::string credential, std::string key = kPhoneKey,
                                                    std::string desktop = kDesktop) {
    return run(admit_resume_credential(*probe_, std::move(credential), std::move(key), std::move(desktop)));
  }

  // Members are destroyed in reverse order: first the probe, then the store it refers to, and the
  // directory last, once the database is closed.
  test::ScopedTempDir dir_;
  std::optional<SqliteResumeCredentialStore> sqlite_;
  std::optional<ProbeStore> probe_;
};

// Admission moves the expiry rather than keeping the first one. Admitted 5,000 ms after issue, the
// credential ends one lifetime after that moment, while the issue time stays as it was.
TEST_F(ResumeTest, IssueThenAdmitSlidesTheExpiry) {
  ResumeCredentialGrant g = issue();
  EXPECT_EQ(g.device_id, "d1");
  EXPECT_EQ(g.credential.size(), 43u);
  EXPECT_FALSE(has_non_base64url_byte(g.credential));
  EXPECT_EQ(g.expires_at_ms, g_resume_now + kResumeCredentialLifetimeMs);

  // Only the keyed digest is stored.
  auto stored = run(sqlite_->find_resume_credential(resume_credential_digest(g.credential)));
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_EQ((*stored)->device_id, "d1");
  // The lookup above used the library's own digest function; this ties that digest to BLAKE3 key
  // derivation with a fixed context.
  EXPECT_EQ((*stored)->credential_digest, blake3_derive_key(kResumeDigestContext, g.credential));

  std::int64_t issued = g_resume_now;
  g_resume_now += 5'000;
  auto r = admit(g.credential);
  ASSERT_TRUE(r.ok()) << r.error().debug();
  EXPECT_EQ(r->device_id, "d1");
  EXPECT_EQ(r->issued_at_ms, issued);
  EXPECT_EQ(r->last_used_at_ms, g_resume_now);
  EXPECT_EQ(r->expires_at_ms, g_resume_now + kResumeCredentialLifetimeMs);
  auto after = run(sqlite_->find_resume_credential(resume_credential_digest(g.credential)));
  // The record returned by admission equals the stored one, so the new times have reached the
  // database.
  EXPECT_EQ(**after, *r);
}

TEST_F(ResumeTest, MalformedCredentialIsRejectedWithoutTheStore) {
  issue();
  // Issuing already went through the probe, so the count restarts here.
  probe_->calls = 0;
  for (std::string bad : {std::string(42, 'a'), std::string(44, 'a'), std::string(42, 'a') + "="}) {
    EXPECT_EQ(admit(bad).error(), ResumeError::rejected()) << bad;
  }
  // Zero calls show that the length and alphabet are checked before any lookup.
  EXPECT_EQ(probe_->calls, 0);
  EXPECT_EQ(admit(std::string(43, 'a')).error(), ResumeError::rejected());  // well formed, unknown
}

// A phone key is exactly 43 base64url characters. A fingerprint has 16 to 64 characters, dashes
// included, made of hexadecimal digits in either case and dashes.
TEST_F(ResumeTest, BindingRule) {
  struct Case {
    const char* what;
    std::string key, fingerprint;
    bool ok;
  } cases[] = {
      {"the usual texts", kPhoneKey, kDesktop, true},
      {"a 44-character key", kPhoneKey + "A", kDesktop, false},
      {"a key with +", std::string(42, 'p') + "+", kDesktop, false},
      {"a 15-character fingerprint", kPhoneKey, "0A1B-2C3D-4E5F-", false},
      {"a 16-character fingerprint", kPhoneKey, "0a1b-2c3d-4e5f-6", true},
      {"a 64-character fingerprint", kPhoneKey, std::string(64, 'f'), true},
      {"a 65-character fingerprint", kPhoneKey, std::string(65, 'f'), false},
      {"a G in the fingerprint", kPhoneKey, "0A1B-2C3D-4E5F-6071-829G", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_resume_binding(c.key, c.fingerprint).ok(), c.ok) << c.what;
  }
  probe_->calls = 0;
  // A binding that does not parse comes back as the plain rejected error, from issuing as well as
  // from admitting, so callers see no separate format error.
  EXPECT_EQ(run(issue_resume_credential(*probe_, "d1", kPhoneKey + "A", kDesktop)).error(), ResumeError::rejected());
  ResumeCredentialGrant g = issue();
  EXPECT_EQ(admit(g.credential, kPhoneKey + "A").error(), ResumeError::rejected());
  EXPECT_EQ(admit(g.credential, kPhoneKey, "0A1B-2C3D-4E5F-").error(), ResumeError::rejected());
}

// The credential is bound to both ends, so a different phone key or a changed desktop fingerprint
// is enough to refuse it.
TEST_F(ResumeTest, AnotherPhoneOrAnotherDesktopIsRejected) {
  ResumeCredentialGrant g = issue();
  EXPECT_EQ(admit(g.credential, kOtherPhoneKey).error(), ResumeError::rejected());
  EXPECT_EQ(admit(g.credential, kPhoneKey, kRotatedDesktop).error(), ResumeError::rejected());
  // The two refusals did not use the credential up: it still works with the right pair.
  EXPECT_TRUE(admit(g.credential).ok());
}

TEST_F(ResumeTest, ExpiryIsInclusive) {
  // Two devices are needed, because a second issue for the same device would replace the first
  // credential.
  ResumeCredentialGrant a = issue("d1"), b = issue("d2");
  // At exactly the expiry time the first credential is still admitted and gains a full new
  // lifetime. One millisecond later the second, never renewed, is reported as expired rather than
  // rejected.
  g_resume_now += kResumeCredentialLifetimeMs;
  auto r = admit(a.credential);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->expires_at_ms, g_resume_now + kResumeCredentialLifetimeMs);
  g_resume_now += 1;
  EXPECT_EQ(admit(b.credential).error(), ResumeError::expired());
}

TEST_F(ResumeTest, StoreFailureOnSaveIsReturned) {
  probe_->fail_save = true;
  auto r = run(issue_resume_credential(*probe_, "d1", kPhoneKey, kDesktop));
  ASSERT_FALSE(r.ok());
  // The store's own message is kept behind the fixed prefix.
  EXPECT_EQ(r.error().display(), "resume credential persistence failed: disk I/O error");
}

TEST_F(ResumeTest, ASecondIssueReplacesTheFirst) {
  ResumeCredentialGrant first = issue(), second = issue();
  EXPECT_NE(first.credential, second.credential);
  // The replaced credential is within its lifetime, so it fails as unknown, not as expired.
  EXPECT_EQ(admit(first.credential).error(), ResumeError::rejected());
  EXPECT_TRUE(admit(second.credential).ok());
}

}  // namespace
}  // namespace dz
