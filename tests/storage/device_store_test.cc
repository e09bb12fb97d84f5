/*
 * Runs the SQLite device store against a real database file and checks what its commands store,
 * refuse and report, then checks the JSON form of a record. Commands go through apply, which waits
 * for the store's coroutine and hands back an outcome: the changed record or the deleted id, plus
 * the list after the command. Tests hold that outcome against a separate list or lookup. The fixed
 * clock supplies the update times, so ordering and "nothing was written" can be checked exactly.
 * Some tests open a second, raw connection to the same file, which tells an answer from memory
 * apart from an answer from the file.
 */
#include "storage/device_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <string>
#include <vector>

#include "platform/runtime.h"

#include "storage/storage_test_util.h"
#include "test_support/test_support.h"

namespace dz {
namespace {

namespace asio = boost::asio;
using test::run;

class DeviceStoreTest : public ::testing::Test {
 protected:
  // Also called from inside a test to reopen the same file: emplace destroys the old store and
  // puts a new one in its place, without the table copy the old one held.
  void SetUp() override {
    auto opened = SqliteDeviceStore::open(dir_.path() / "tavrin.db");
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    store_.emplace(std::move(*opened));
  }

  Result<DeviceCommandOutcome, DeviceRegistryError> apply(DeviceCommand command) {
    return run(store_->apply_device_command(std::move(command)));
  }
  // EXPECT is used because gtest's ASSERT macros need a function returning void. On failure the
  // test goes on with an empty outcome, so callers assert out.record before they dereference it.
  DeviceCommandOutcome apply_ok(DeviceCommand command) {
    auto r = apply(std::move(command));
    EXPECT_TRUE(r.ok()) << r.error().display();
    return r.ok() ? std::move(*r) : DeviceCommandOutcome{};
  }
  std::vector<DeviceRecord> list() {
    auto r = run(store_->list_devices());
    EXPECT_TRUE(r.ok()) << r.error().display();
    return r.ok() ? std::move(*r) : std::vector<DeviceRecord>{};
  }
  static std::vector<std::string> ids(const std::vector<DeviceRecord>& devices) {
    std::vector<std::string> out;
    for (const DeviceRecord& d : devices) out.push_back(d.id);
    return out;
  }
  // Gives the record status Allowed and both times 100 on purpose: registration has to replace the
  // status and the update time, and a test would notice if it kept them. Braced initializers run
  // left to right, so the name is built from fingerprint before the next field moves it away.
  static DeviceRecord phone(std::string id, std::string fingerprint, std::optional<std::string> key) {
    return DeviceRecord{
        std::move(id), "Phone " + fingerprint, std::move(fingerprint), std::move(key), DeviceStatus::Allowed, 100, 100};
  }

  // Declared before the store, so it is destroyed after it and the database is closed by then.
  test::ScopedTempDir dir_;
  // Not passed to open, yet its time is what the store writes as updated_at_ms; set moves it by
  // hand and it stands still otherwise.
  test::FixedClock clock_{5000};
  std::optional<SqliteDeviceStore> store_;
};

TEST_F(DeviceStoreTest, NewRegistrationIsStoredPendingWithGivenCreationAndFreshUpdate) {
  EXPECT_TRUE(list().empty());
  auto out = apply_ok(DeviceCommand::Register{phone("d1", "FP-1", "key-1")});
  // Of the caller's values, Allowed became Pending and the update time 100 became 5000 from the
  // clock, while the creation time 100 was kept.
  DeviceRecord want{"d1", "Phone FP-1", "FP-1", "key-1", DeviceStatus::Pending, 100, 5000};
  ASSERT_TRUE(out.record);
  EXPECT_EQ(*out.record, want);
  EXPECT_FALSE(out.deleted_id);
  ASSERT_EQ(out.devices.size(), 1u);
  EXPECT_EQ(out.devices[0], want);
  EXPECT_EQ(list(), out.devices);
}

// A registration counts as a repeat when fingerprint and key both match, a missing key matching a
// missing key. The id, name and creation time of the second request are ignored.
TEST_F(DeviceStoreTest, RepeatedRegistrationReturnsTheStoredRecordUnchanged) {
  for (std::optional<std::string> key : {std::optional<std::string>("key-1"), std::optional<std::string>()}) {
    SCOPED_TRACE(key ? "with key" : "without key");
    // Both passes share one database, so each needs a fingerprint and id of its own.
    std::string fp = key ? "FP-K" : "FP-N";
    std::string id = key ? "dk" : "dn";
    apply_ok(DeviceCommand::Register{phone(id, fp, key)});
    clock_.set(6000);
    apply_ok(DeviceCommand::Approve{id, true});
    auto before = list();

    // Later than the approval at 6000, so a repeat that wrote the row would show 7000 below, and
    // one that reset the status would show Pending.
    clock_.set(7000);
    DeviceRecord again = phone("other-id", fp, key);
    again.name = "renamed";
    again.created_at_ms = 1;
    auto out = apply_ok(DeviceCommand::Register{again});
    ASSERT_TRUE(out.record);
    EXPECT_EQ(out.record->id, id);
    EXPECT_EQ(out.record->status, DeviceStatus::Allowed);
    EXPECT_EQ(out.record->name, "Phone " + fp);
    EXPECT_EQ(out.record->updated_at_ms, 6000);
    EXPECT_EQ(out.devices, before);
    EXPECT_EQ(list(), before);
    // Puts the clock back so the second pass registers at 5000 like the first.
    clock_.set(5000);
  }
}

TEST_F(DeviceStoreTest, FingerprintWithAnotherKeyIsADuplicate) {
  apply_ok(DeviceCommand::Register{phone("d1", "FP-1", "key-1")});
  apply_ok(DeviceCommand::Register{phone("d2", "FP-2", std::nullopt)});
  struct Case {
    const char* what;
    DeviceRecord record;
  };
  // The id "x" is unused in each case, so the fingerprint is what clashes. A missing key is a
  // value to match here, not a wildcard: it differs from a stored key in either direction.
  const Case cases[] = {
      {"different key", phone("x", "FP-1", "key-2")},
      {"stored key, none given", phone("x", "FP-1", std::nullopt)},
      {"no stored key, one given", phone("x", "FP-2", "key-3")},
  };
  auto before = list();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = apply(DeviceCommand::Register{c.record});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), DeviceRegistryError::duplicate_fingerprint());
    EXPECT_EQ(r.error().display(), "device fingerprint already belongs to another device");
  }
  EXPECT_EQ(list(), before);
}

// A fingerprint not yet stored passes the store's own duplicate check, so a clash on key or id
// surfaces from the table's UNIQUE constraints as a persistence error, not as
// duplicate_fingerprint.
TEST_F(DeviceStoreTest, NewFingerprintClashingOnKeyOrIdFailsWithSqliteText) {
  apply_ok(DeviceCommand::Register{phone("d1", "FP-1", "key-1")});
  // Any number of devices may lack a key.
  apply_ok(DeviceCommand::Register{phone("d2", "FP-2", std::nullopt)});
  // The second device without a key is the one that matters: SQLite treats NULLs in a UNIQUE
  // column as distinct, so d2 and d3 can coexist.
  apply_ok(DeviceCommand::Register{phone("d3", "FP-3", std::nullopt)});

  auto same_key = apply(DeviceCommand::Register{phone("d4", "FP-4", "key-1")});
  ASSERT_FALSE(same_key.ok());
  EXPECT_EQ(same_key.error().display(),
            "device persistence failed: UNIQUE constraint failed: devices.public_key_base64");
  auto same_id = apply(DeviceCommand::Register{phone("d1", "FP-5", "key-5")});
  ASSERT_FALSE(same_id.ok());
  EXPECT_EQ(same_id.error().display(), "device persistence failed: UNIQUE constraint failed: devices.id");
  EXPECT_EQ(list().size(), 3u);
}

TEST_F(DeviceStoreTest, ApproveAndRevokeSetTheStatusTheirFlagNames) {
  apply_ok(DeviceCommand::Register{phone("d1", "FP-1", "key-1")});
  struct Case {
    DeviceCommand command;
    DeviceStatus want;
  };
  // The order matters, as the cases run in turn on one device: pending, allowed, revoked, allowed,
  // revoked. Each command therefore has a real change to make, and the third shows that a revoked
  // device can be allowed again.
  Case cases[] = {
      {DeviceCommand::Approve{"d1", true}, DeviceStatus::Allowed},
      {DeviceCommand::Approve{"d1", false}, DeviceStatus::Revoked},  // declining revokes, never back to pending
      {DeviceCommand::Revoke{"d1", false}, DeviceStatus::Allowed},
      {DeviceCommand::Revoke{"d1", true}, DeviceStatus::Revoked},
  };
  std::int64_t now = 6000;
  for (Case& c : cases) {
    // Gives the four commands the times 6001 to 6004, so a stamp left over from the previous
    // command cannot pass.
    clock_.set(++now);
    auto out = apply_ok(std::move(c.command));
    ASSERT_TRUE(out.record);
    EXPECT_EQ(out.record->status, c.want);
    EXPECT_EQ(out.record->updated_at_ms, now);
    EXPECT_EQ(out.devices[0], *out.record);
  }
}

TEST_F(DeviceStoreTest, ListIsNewestChangeFirstWithTiesById) {
  apply_ok(DeviceCommand::Register{phone("b", "FP-B", "kb")});
  apply_ok(DeviceCommand::Register{phone("c", "FP-C", "kc")});
  apply_ok(DeviceCommand::Register{phone("a", "FP-A", "ka")});
  // Registered as b, c, a with equal times, so neither insertion order nor time explains this
  // result, only the id.
  EXPECT_EQ(ids(list()), (std::vector<std::string>{"a", "b", "c"}));  // all at 5000

  // Approving an already allowed device still moves it to the head.
  clock_.set(6000);
  apply_ok(DeviceCommand::Approve{"c", true});
  clock_.set(7000);
  auto out = apply_ok(DeviceCommand::Approve{"c", true});
  EXPECT_EQ(out.record->updated_at_ms, 7000);
  // Steps the clock back, so b is changed last but stamped earlier than c. With c at 7000, b at
  // 6500 and a at 5000 the list is c, b, a; had the second approval left c at 6000, b would lead.
  clock_.set(6500);
  apply_ok(DeviceCommand::Approve{"b", true});
  EXPECT_EQ(ids(list()), (std::vector<std::string>{"c", "b", "a"}));
}

// Deletion takes two steps: an allowed device has to be revoked first. The outcome then carries
// deleted_id and no record, the reverse of the other commands.
TEST_F(DeviceStoreTest, DeleteRemovesOnlyRevokedRecords) {
  apply_ok(DeviceCommand::Register{phone("d1", "FP-1", "key-1")});
  apply_ok(DeviceCommand::Approve{"d1", true});

  auto refused = apply(DeviceCommand::Delete{"d1"});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "only a revoked device record can be deleted");
  EXPECT_EQ(list().size(), 1u);

  apply_ok(DeviceCommand::Revoke{"d1", true});
  auto out = apply_ok(DeviceCommand::Delete{"d1"});
  EXPECT_EQ(out.deleted_id, std::optional<std::string>("d1"));
  EXPECT_FALSE(out.record);
  EXPECT_TRUE(out.devices.empty());

  // The row is gone, so a second delete reports not found and does not succeed quietly.
  auto again = apply(DeviceCommand::Delete{"d1"});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), DeviceRegistryError::not_found());
}

// For Delete this also shows which check wins: a missing device is reported as not found, not as
// one that is not revoked.
TEST_F(DeviceStoreTest, UnknownIdIsNotFoundForEveryCommand) {
  DeviceCommand commands[] = {DeviceCommand::Approve{"nope", true}, DeviceCommand::Revoke{"nope", true},
                              DeviceCommand::Delete{"nope"}};
  for (DeviceCommand& c : commands) {
    auto r = apply(std::move(c));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "device not found");
  }
}

TEST_F(DeviceStoreTest, StoredStatusOutsideTheWireTextsFailsTheWholeRead) {
  apply_ok(DeviceCommand::Register{phone("d1", "FP-1", "key-1")});
  apply_ok(DeviceCommand::Register{phone("d2", "FP-2", "key-2")});
  {
    test::RawDb raw(dir_.path() / "tavrin.db");
    raw.exec("PRAGMA ignore_check_constraints = ON; UPDATE devices SET status = 'approved' WHERE id = 'd2'");
  }
  // The store keeps the table it wrote in memory; the daemon as it starts
  // next reads the file.
  SetUp();
  // The index counts from zero: id, name, fingerprint and key come first, which makes status
  // number 4.
  const std::string want = "device persistence failed: Invalid column type Text at index: 4, name: status";
  auto listed = run(store_->list_devices());
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().display(), want);
  // Commands read the list inside their transaction, so they fail too and
  // roll back.
  auto approved = apply(DeviceCommand::Approve{"d1", false});
  ASSERT_FALSE(approved.ok());
  EXPECT_EQ(approved.error().display(), want);
  test::RawDb raw(dir_.path() / "tavrin.db");
  EXPECT_EQ(raw.text("SELECT status FROM devices WHERE id = 'd1'"), "pending");
}

// The store answers reads from a copy of the table in memory. Copies of the
// store share it, and every command, failed ones included, leaves reads
// showing the table as committed: a revocation through one copy is seen
// through another by the very next lookup.
TEST_F(DeviceStoreTest, ReadsAfterACommandSeeItThroughEveryCopyOfTheStore) {
  apply_ok(DeviceCommand::Register{phone("d1", "FP-1", "key-1")});
  apply_ok(DeviceCommand::Approve{"d1", true});
  // This lookup also gives the store a chance to answer from memory, which the revocation through
  // the other copy must then not leave stale.
  auto found = run(store_->find_device_by_fingerprint("FP-1"));
  ASSERT_TRUE(found.ok() && *found);
  EXPECT_EQ((*found)->status, DeviceStatus::Allowed);

  SqliteDeviceStore other = *store_;
  auto revoked = run(other.apply_device_command(DeviceCommand::Revoke{"d1", true}));
  ASSERT_TRUE(revoked.ok());
  found = run(store_->find_device_by_fingerprint("FP-1"));
  ASSERT_TRUE(found.ok() && *found);
  EXPECT_EQ((*found)->status, DeviceStatus::Revoked);
  EXPECT_EQ(list()[0].status, DeviceStatus::Revoked);

  // A refused command changes nothing, and reads still answer.
  EXPECT_FALSE(apply(DeviceCommand::Register{phone("d2", "FP-1", "another key")}).ok());
  EXPECT_EQ(ids(list()), std::vector<std::string>{"d1"});
  // A fingerprint nobody has is a successful lookup with an empty optional, not an error.
  found = run(other.find_device_by_fingerprint("FP-2"));
  ASSERT_TRUE(found.ok());
  EXPECT_FALSE(*found);
}

// A command leaves the store's copy of the table as the table it
// committed, a refused one leaves the copy as it was, and a failed write
// drops it, so the next read takes the table from the file. Each case then
// renames a phone in the file behind the store's back: a read answered
// from the copy does not show the new name, a read of the file does.
TEST_F(DeviceStoreTest, ReadsAfterAWriteShowTheTableItCommittedOrKeptAndAfterAFailedOneTheFile) {
  // Refused means the store's own checks said no; Failed means SQLite aborted the write. A taken
  // key counts as Failed because the constraint rejects it, while a known fingerprint with another
  // key is Refused.
  enum class Ends { Committed, Refused, Failed };
  struct Case {
    const char* what;
    const char* prepare;  // run on the file before the command
    DeviceCommand command;
    Ends ends;
    std::string error;  // display text when refused or failed
  };
  // Each command meets the same two rows: d1 pending with key-1, and d2 revoked, which is what
  // lets the deletion of d2 succeed. The triggers are stored in the database file, so they fire
  // for the store's connection too.
  Case cases[] = {
      {"an approval", "", DeviceCommand::Approve{"d1", true}, Ends::Committed, ""},
      {"a new phone", "", DeviceCommand::Register{phone("d3", "FP-3", "key-3")}, Ends::Committed, ""},
      {"a deletion", "", DeviceCommand::Delete{"d2"}, Ends::Committed, ""},
      {"approving an unknown device", "", DeviceCommand::Approve{"nope", true}, Ends::Refused, "device not found"},
      {"deleting a device not revoked", "", DeviceCommand::Delete{"d1"}, Ends::Refused,
       "only a revoked device record can be deleted"},
      {"a known fingerprint with another key", "", DeviceCommand::Register{phone("d3", "FP-1", "key-9")}, Ends::Refused,
       "device fingerprint already belongs to another device"},
      {"a status change the database aborts",
       "CREATE TRIGGER frozen BEFORE UPDATE OF status ON devices BEGIN SELECT RAISE(ABORT, 'status frozen'); END",
       DeviceCommand::Approve{"d1", true}, Ends::Failed, "device persistence failed: status frozen"},
      {"a new phone whose key is taken", "", DeviceCommand::Register{phone("d3", "FP-3", "key-1")}, Ends::Failed,
       "device persistence failed: UNIQUE constraint failed: devices.public_key_base64"},
      {"a deletion the database aborts",
       "CREATE TRIGGER kept BEFORE DELETE ON devices BEGIN SELECT RAISE(ABORT, 'kept'); END",
       DeviceCommand::Delete{"d2"}, Ends::Failed, "device persistence failed: kept"},
  };
  int n = 0;
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A file for each case keeps one case's trigger and rows out of the next.
    const std::filesystem::path path = dir_.path() / ("writes-" + std::to_string(++n) + ".db");
    auto opened = SqliteDeviceStore::open(path);
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    store_.emplace(std::move(*opened));
    apply_ok(DeviceCommand::Register{phone("d1", "FP-1", "key-1")});
    apply_ok(DeviceCommand::Register{phone("d2", "FP-2", "key-2")});
    apply_ok(DeviceCommand::Revoke{"d2", true});
    const std::vector<DeviceRecord> before = list();
    ASSERT_EQ(ids(before), (std::vector<std::string>{"d1", "d2"}));
    test::RawDb raw(path);
    raw.exec(c.prepare);

    auto outcome = apply(std::move(c.command));
    // What the file holds now, read by a store of its own.
    auto fresh = SqliteDeviceStore::open(path);
    ASSERT_TRUE(fresh.ok()) << fresh.error().display();
    auto in_file = run(fresh->list_devices());
    ASSERT_TRUE(in_file.ok()) << in_file.error().display();
    if (c.ends == Ends::Committed) {
      ASSERT_TRUE(outcome.ok()) << outcome.error().display();
      EXPECT_NE(*in_file, before);
      EXPECT_EQ(outcome->devices, *in_file);
    } else {
      ASSERT_FALSE(outcome.ok());
      // Both sides are booleans: the error must be of kind Persistence exactly when the case is
      // marked Failed.
      EXPECT_EQ(outcome.error().kind == DeviceRegistryError::Kind::Persistence, c.ends == Ends::Failed);
      EXPECT_EQ(outcome.error().display(), c.error);
      EXPECT_EQ(*in_file, before);
    }

    // Touches name alone, so the trigger on updates of status does not block it.
    raw.exec("UPDATE devices SET name = 'renamed in the file' WHERE id = 'd1'");
    // Read before the rename, so it still has "Phone FP-1". Only a failed write, which makes the
    // next read go to the file, should show the new name.
    std::vector<DeviceRecord> want = *in_file;
    if (c.ends == Ends::Failed) {
      for (DeviceRecord& d : want) {
        if (d.id == "d1") d.name = "renamed in the file";
      }
    }
    EXPECT_EQ(list(), want);
  }
}

// Reads keep going on other threads while a phone is revoked: once the
// revocation has returned, no read may answer with the table before it (a
// read that started earlier must not leave its older copy behind).
TEST_F(DeviceStoreTest, ReadsRacingARevocationNeverAnswerWithTheTableBeforeIt) {
  apply_ok(DeviceCommand::Register{phone("d1", "FP-1", "key-1")});
  Runtime rt(4);
  for (int round = 0; round < 20; ++round) {
    // Back to Allowed in each round, so an answer from before the revocation can be told from one
    // after it.
    apply_ok(DeviceCommand::Approve{"d1", true});
    std::atomic<bool> stop{false};
    std::vector<std::future<void>> readers;
    for (int i = 0; i < 4; ++i) {
      readers.push_back(asio::co_spawn(
          rt.executor(),
          [](SqliteDeviceStore& store, std::atomic<bool>& stop) -> Task<void> {
            while (!stop.load()) (void)co_await store.find_device_by_fingerprint("FP-1");
          }(*store_, stop),
          asio::use_future));
    }
    apply_ok(DeviceCommand::Revoke{"d1", true});
    // The readers are still looping here, so a slow one has many chances to put an older table
    // back between these lookups. Their own answers are discarded, as a read that overlaps the
    // revocation may rightly give either status.
    for (int i = 0; i < 50; ++i) {
      auto found = run(store_->find_device_by_fingerprint("FP-1"));
      ASSERT_TRUE(found.ok() && *found);
      ASSERT_EQ((*found)->status, DeviceStatus::Revoked) << "round " << round;
    }
    // Lets the loops end; get then waits for each reader and rethrows what it threw. The readers
    // refer to this round's flag, so they have to finish before it goes out of scope.
    stop = true;
    for (auto& r : readers) r.get();
  }
}

TEST(DeviceRecordTest, JsonFormWritesNullForAMissingKey) {
  // The last number is 2^53 + 1, which a double cannot hold: passing through one would print
  // 9007199254740992. The quotes in the name check escaping, and -1 checks that the sign is kept.
  DeviceRecord d{"d1", "Pixel \"8\"", "AAAA-BBBB", std::nullopt, DeviceStatus::Revoked, -1, 9007199254740993};
  EXPECT_EQ(device_record_to_json(d),
            R"({"id":"d1","name":"Pixel \"8\"","fingerprint":"AAAA-BBBB","publicKeyBase64":null,)"
            R"("status":"revoked","createdAtMs":-1,"updatedAtMs":9007199254740993})");
  d.public_key_base64 = "k";
  d.status = DeviceStatus::Allowed;
  EXPECT_NE(device_record_to_json(d).find(R"("publicKeyBase64":"k","status":"allowed")"), std::string::npos);
}

}  // namespace
}  // namespace dz
