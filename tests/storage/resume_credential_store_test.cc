/*
 * Checks the store of resume credentials, which keeps at most one credential for a device and
 * finds it by digest. The fixture opens a device store and a credential store on the same file and
 * registers d1 and d2 first, because a credential can be saved only for a device that exists.
 * Tests save through one store, delete devices through the other, and read back by digest to see
 * what is left.
 */
#include "storage/resume_credential_store.h"

#include <gtest/gtest.h>

#include "storage/device_store.h"
#include "storage/storage_test_util.h"
#include "test_support/test_support.h"

namespace dz {
namespace {

using test::run;

// Different fills give different digests, so a test can name a digest by one small number:
// digest_of(1) is a zero byte followed by ones.
CredentialDigest digest_of(std::uint8_t fill) {
  CredentialDigest d;
  d.fill(fill);
  d[0] = 0;  // a leading zero byte must survive as a blob
  return d;
}

class ResumeCredentialStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto devices = SqliteDeviceStore::open(path());
    ASSERT_TRUE(devices.ok());
    devices_.emplace(std::move(*devices));
    auto opened = SqliteResumeCredentialStore::open(path());
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    store_.emplace(std::move(*opened));
    for (const char* id : {"d1", "d2"}) {
      DeviceRecord d{id, id, std::string("FP-") + id, std::string("key-") + id, DeviceStatus::Pending, 1, 1};
      ASSERT_TRUE(run(devices_->apply_device_command(DeviceCommand::Register{d})).ok());
    }
  }
  std::filesystem::path path() const { return dir_.path() / "tavrin.db"; }

  // The three times differ from each other, so two columns swapped on the way in or out would
  // break the comparison.
  static ResumeCredentialRecord record(std::string device, std::uint8_t fill) {
    return ResumeCredentialRecord{std::move(device), digest_of(fill), "phone-key", "DESK-FP", 100, 200, 150};
  }
  // A failed ASSERT here leaves only this helper; the calling test carries on.
  void save_ok(ResumeCredentialRecord r) {
    auto saved = run(store_->save_resume_credential(std::move(r)));
    ASSERT_TRUE(saved.ok()) << saved.error().display();
  }
  // Gives an empty optional both for an unknown digest and for an error, but an error also fails
  // the test.
  std::optional<ResumeCredentialRecord> find(std::uint8_t fill) {
    auto r = run(store_->find_resume_credential(digest_of(fill)));
    EXPECT_TRUE(r.ok()) << r.error().display();
    return r.ok() ? *r : std::nullopt;
  }

  test::ScopedTempDir dir_;
  std::optional<SqliteDeviceStore> devices_;
  std::optional<SqliteResumeCredentialStore> store_;
};

TEST_F(ResumeCredentialStoreTest, ANewCredentialReplacesTheDevicesOldOneInPlace) {
  save_ok(record("d1", 1));
  EXPECT_EQ(find(1), record("d1", 1));
  EXPECT_FALSE(find(9));

  // Differs from the first record in each field but the device, so a value left over from the old
  // row would show.
  ResumeCredentialRecord fresh{"d1", digest_of(2), "phone-key-2", "DESK-FP-2", 300, 400, 300};
  save_ok(fresh);
  EXPECT_FALSE(find(1));
  EXPECT_EQ(find(2), fresh);
  // The failed lookup of the old digest is not enough; the count shows that no second row was left
  // for the device.
  EXPECT_EQ(test::RawDb(path()).integer("SELECT count(*) FROM device_resume_credentials"), 1);
}

TEST_F(ResumeCredentialStoreTest, TouchNeedsBothTheDeviceAndTheCurrentDigest) {
  save_ok(record("d1", 1));
  save_ok(record("d2", 2));

  struct Case {
    const char* what;
    std::string device;
    std::uint8_t digest;
  };
  // Digest 7 was not saved for any device, and digest 1 belongs to d1 while d2 has its own.
  // Matching on device or digest alone would let one of the first two through.
  const Case refused[] = {
      {"old digest of the right device", "d1", 7},
      {"right digest, other device", "d2", 1},
      {"unknown device", "d9", 1},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    auto r = run(store_->touch_resume_credential(c.device, digest_of(c.digest), 999, 9999));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), ResumeError::rejected());
  }
  // The refused calls carried 999 and 9999, so a partial write would be visible here.
  EXPECT_EQ(find(1), record("d1", 1));
  EXPECT_EQ(find(2), record("d2", 2));

  ASSERT_TRUE(run(store_->touch_resume_credential("d1", digest_of(1), 500, 5000)).ok());
  ResumeCredentialRecord want = record("d1", 1);
  want.last_used_at_ms = 500;
  want.expires_at_ms = 5000;
  EXPECT_EQ(find(1), want);  // issue time, phone key and desktop fingerprint stay
}

TEST_F(ResumeCredentialStoreTest, DeleteAllCountsAndEmptiesTheTable) {
  auto none = run(store_->delete_all_resume_credentials());
  ASSERT_TRUE(none.ok());
  // An empty table is a success with count zero, not an error.
  EXPECT_EQ(*none, 0u);
  save_ok(record("d1", 1));
  save_ok(record("d2", 2));
  auto deleted = run(store_->delete_all_resume_credentials());
  ASSERT_TRUE(deleted.ok());
  EXPECT_EQ(*deleted, 2u);
  EXPECT_FALSE(find(1));
  EXPECT_FALSE(find(2));
}

TEST_F(ResumeCredentialStoreTest, DeletingTheDeviceDeletesItsCredential) {
  save_ok(record("d1", 1));
  save_ok(record("d2", 2));
  // The device store deletes only revoked devices, so this has to come first.
  ASSERT_TRUE(run(devices_->apply_device_command(DeviceCommand::Revoke{"d1", true})).ok());
  ASSERT_TRUE(run(devices_->apply_device_command(DeviceCommand::Delete{"d1"})).ok());
  EXPECT_FALSE(find(1));
  EXPECT_TRUE(find(2));
}

TEST_F(ResumeCredentialStoreTest, ConstraintFailuresCarrySqliteText) {
  save_ok(record("d1", 1));
  auto unknown_device = run(store_->save_resume_credential(record("d9", 3)));
  ASSERT_FALSE(unknown_device.ok());
  EXPECT_EQ(unknown_device.error().display(), "resume credential persistence failed: FOREIGN KEY constraint failed");
  // Saving replaces by device, not by digest: d2 has no credential yet, and digest 1 is held by
  // d1, so the row is rejected instead of taking over d1's.
  auto taken_digest = run(store_->save_resume_credential(record("d2", 1)));
  ASSERT_FALSE(taken_digest.ok());
  // The error holds SQLite's bare text; display adds the "resume credential persistence failed"
  // prefix seen above.
  EXPECT_EQ(taken_digest.error(),
            ResumeError::persistence("UNIQUE constraint failed: device_resume_credentials.credential_digest"));
}

}  // namespace
}  // namespace dz
