#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "storage/device_store.h"
#include "storage/resume_credential_store.h"
#include "storage/schema.h"
#include "storage/storage_test_util.h"
#include "storage/task_store.h"
#include "test_support/subprocess.h"
#include "test_support/test_support.h"

namespace dz {
namespace {

using test::RawDb;
using test::run;

struct OpenStores {
  SqliteDeviceStore devices;
  SqliteResumeCredentialStore credentials;
  SqliteTaskStore tasks;
};

/// Opens the three stores in start-up order, failing the test on an error.
std::optional<OpenStores> open_all(const std::filesystem::path& db) {
  auto devices = SqliteDeviceStore::open(db);
  EXPECT_TRUE(devices.ok()) << (devices.ok() ? "" : devices.error().display());
  auto credentials = SqliteResumeCredentialStore::open(db);
  EXPECT_TRUE(credentials.ok()) << (credentials.ok() ? "" : credentials.error().display());
  auto tasks = SqliteTaskStore::open(db);
  EXPECT_TRUE(tasks.ok()) << (tasks.ok() ? "" : tasks.error().display());
  if (!devices || !credentials || !tasks) return std::nullopt;
  return OpenStores{std::move(*devices), std::move(*credentials), std::move(*tasks)};
}

ManagedTask sample_task(std::string id, std::string session, AgentProvider provider = AgentProvider::Codex) {
  ManagedTask t;
  t.id = std::move(id);
  t.spec.session = std::move(session);
  t.spec.provider = provider;
  t.spec.project_name = "demo";
  t.spec.working_directory = "/home/u/demo";
  t.status = TaskStatus::Starting;
  t.created_at_ms = 1000;
  t.updated_at_ms = 1000;
  return t;
}

std::string names(RawDb& raw, const std::string& type) {
  return raw.text("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type = '" + type +
                  "' AND name NOT LIKE 'sqlite_%' ORDER BY name)");
}

TEST(DatabaseTest, FreshFileGetsDirectoriesTablesIndexesWalAndVersionRows) {
  test::ScopedTempDir dir;
  auto db = dir.path() / "state" / "nested" / "tavrin.db";
  std::int64_t before = now_unix_ms();
  ASSERT_TRUE(open_all(db));
  std::int64_t after = now_unix_ms();

  ASSERT_TRUE(std::filesystem::is_directory(db.parent_path()));
  RawDb raw(db);
  EXPECT_EQ(names(raw, "table"), "device_resume_credentials,devices,managed_tasks,schema_migrations");
  EXPECT_EQ(names(raw, "index"),
            "devices_public_key,devices_updated_at,managed_tasks_session_status,managed_tasks_status_updated_at,"
            "managed_tasks_updated_at,resume_credentials_expiry");
  EXPECT_EQ(raw.text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(raw.text("SELECT group_concat(version, ',') FROM schema_migrations"), "1,2,3");
  // Every version row carries a real time of this start, in milliseconds.
  EXPECT_EQ(raw.integer("SELECT count(*) FROM schema_migrations WHERE applied_at_ms IS NULL"), 0);
  EXPECT_GE(raw.integer("SELECT min(applied_at_ms) FROM schema_migrations"), before - 1);
  EXPECT_LE(raw.integer("SELECT max(applied_at_ms) FROM schema_migrations"), after + 1);
}

// Under the usual umask 022, SQLite alone would make the file and its -wal
// and -shm companions 0644, readable by every local user.
TEST(DatabaseTest, NewDirectoriesDatabaseAndCompanionsAreOwnerOnlyWhateverTheUmask) {
  test::ScopedTempDir dir;
  mode_t previous = ::umask(022);
  auto db = dir.path() / "state" / "nested" / "tavrin.db";
  auto stores = open_all(db);
  ::umask(previous);
  ASSERT_TRUE(stores);
  // A write makes sure both companions exist while the connections are open.
  ASSERT_TRUE(run(stores->tasks.create_task(sample_task("t1", "codex-a"))).ok());
  for (const auto& [path, mode] : std::vector<std::pair<std::filesystem::path, unsigned>>{
           {dir.path() / "state", 0700},
           {db.parent_path(), 0700},
           {db, 0600},
           {db.string() + "-wal", 0600},
           {db.string() + "-shm", 0600}}) {
    EXPECT_EQ(test::mode_of(path), mode) << path;
  }
}

TEST(DatabaseTest, EachConnectionRunsThePragmas) {
  test::ScopedTempDir dir;
  auto stores = open_all(dir.path() / "tavrin.db");
  ASSERT_TRUE(stores);
  for (const StoreHandle* handle :
       {&stores->devices.connection(), &stores->credentials.connection(), &stores->tasks.connection()}) {
    auto pragmas = run(run_store_job(*handle, [](sql::Connection& db) -> Result<std::string, TaskError> {
      std::string out;
      for (const char* pragma :
           {"PRAGMA journal_mode", "PRAGMA synchronous", "PRAGMA foreign_keys", "PRAGMA busy_timeout"}) {
        auto stmt = db.prepare(pragma);
        if (!stmt) return std::move(stmt).failure();
        if (auto row = stmt->step(); !row) return std::move(row).failure();
        auto text = stmt->text(0);
        auto number = stmt->integer(0);
        out += text ? *text : std::to_string(number ? *number : -1);
        out += ' ';
      }
      return out;
    }));
    ASSERT_TRUE(pragmas.ok());
    EXPECT_EQ(*pragmas, "wal 2 1 5000 ");  // synchronous FULL is 2
  }
}

TEST(DatabaseTest, SecondStartChangesNothingAndKeepsVersionTimes) {
  test::ScopedTempDir dir;
  auto db = dir.path() / "tavrin.db";
  ASSERT_TRUE(open_all(db));
  RawDb raw(db);
  raw.exec("UPDATE schema_migrations SET applied_at_ms = version * 111");
  std::string schema_before = raw.text("SELECT group_concat(sql, ';') FROM sqlite_master");

  ASSERT_TRUE(open_all(db));
  EXPECT_EQ(raw.text("SELECT group_concat(version || ':' || applied_at_ms, ',') FROM schema_migrations"),
            "1:111,2:222,3:333");
  EXPECT_EQ(raw.text("SELECT group_concat(sql, ';') FROM sqlite_master"), schema_before);
}

TEST(DatabaseTest, PathWithoutDirectoryPartOpensInTheWorkingDirectory) {
  test::ScopedTempDir dir;
  auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto store = SqliteDeviceStore::open("tavrin.db");
  std::filesystem::current_path(previous);
  ASSERT_TRUE(store.ok()) << store.error().display();
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "tavrin.db"));
}

TEST(DatabaseTest, OpenFailuresAreWrappedInEachStoresPersistenceError) {
  test::ScopedTempDir dir;
  // Not an SQLite file: the device store, which opens first, refuses it.
  auto garbage = dir.path() / "garbage.db";
  test::write_file(garbage, std::string(4096, 'x'));
  auto devices = SqliteDeviceStore::open(garbage);
  ASSERT_FALSE(devices.ok());
  EXPECT_EQ(devices.error(), DeviceRegistryError::persistence("file is not a database"));
  auto tasks = SqliteTaskStore::open(garbage);
  ASSERT_FALSE(tasks.ok());
  EXPECT_EQ(tasks.error().display(), "task persistence failed: file is not a database");
  auto credentials = SqliteResumeCredentialStore::open(garbage);
  ASSERT_FALSE(credentials.ok());
  EXPECT_EQ(credentials.error().display(), "resume credential persistence failed: file is not a database");

  // A parent "directory" that is a regular file cannot be created.
  test::write_file(dir.path() / "plain", "x");
  auto nested = SqliteDeviceStore::open(dir.path() / "plain" / "tavrin.db");
  ASSERT_FALSE(nested.ok());
  EXPECT_EQ(nested.error().kind, DeviceRegistryError::Kind::Persistence);
  EXPECT_EQ(nested.error().text, "Not a directory");
}

// The shape of a database written before public keys, the Codex permission
// mode and Claude Code existed.
constexpr const char* kOldSchema = R"sql(
  CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, applied_at_ms INTEGER NOT NULL);
  INSERT INTO schema_migrations VALUES (1, 42);
  CREATE TABLE devices (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    fingerprint TEXT NOT NULL UNIQUE,
    status TEXT NOT NULL CHECK (status IN ('pending', 'allowed', 'revoked')),
    created_at_ms INTEGER NOT NULL,
    updated_at_ms INTEGER NOT NULL);
  CREATE INDEX devices_updated_at ON devices(updated_at_ms DESC);
  INSERT INTO devices VALUES ('d1', 'phone one', 'FP-1', 'allowed', 1, 2), ('d2', 'phone two', 'FP-2', 'pending', 3, 4);
  CREATE TABLE managed_tasks (
    id TEXT PRIMARY KEY,
    session TEXT NOT NULL,
    provider TEXT NOT NULL CHECK (provider IN ('codex', 'kimi', 'qwen')),
    project_name TEXT NOT NULL,
    working_directory TEXT NOT NULL,
    resume_command TEXT,
    status TEXT NOT NULL CHECK (status IN ('starting', 'running', 'stopping', 'stopped', 'failed')),
    detail TEXT NOT NULL,
    created_at_ms INTEGER NOT NULL,
    updated_at_ms INTEGER NOT NULL);
  CREATE INDEX managed_tasks_session_status ON managed_tasks(session, status);
  CREATE INDEX managed_tasks_updated_at ON managed_tasks(updated_at_ms DESC);
  INSERT INTO managed_tasks VALUES
    ('t1', 'codex-a', 'codex', 'a', '/a', NULL, 'running', '', 10, 30),
    ('t2', 'kimi-b', 'kimi', 'b', '/b', 'kimi --continue', 'stopped', 'exited', 11, 20),
    ('t3', 'qwen-c', 'qwen', 'c', '/c', NULL, 'failed', 'boom', 12, 10);
)sql";

TEST(DatabaseTest, OldFileIsMigratedOnceByWhicheverStoreOpensFirst) {
  for (bool device_store_first : {true, false}) {
    SCOPED_TRACE(device_store_first ? "device store first" : "task store first");
    test::ScopedTempDir dir;
    auto db = dir.path() / "tavrin.db";
    {
      RawDb raw(db);
      raw.exec(kOldSchema);
    }
    if (device_store_first) {
      ASSERT_TRUE(open_all(db));
    } else {
      auto tasks = SqliteTaskStore::open(db);
      ASSERT_TRUE(tasks.ok()) << tasks.error().display();
      ASSERT_TRUE(open_all(db));
    }

    RawDb raw(db);
    // devices: the key column (NULL in old rows) and its unique index.
    EXPECT_EQ(raw.integer("SELECT count(*) FROM pragma_table_info('devices') WHERE name = 'public_key_base64'"), 1);
    EXPECT_EQ(raw.integer("SELECT count(*) FROM devices WHERE public_key_base64 IS NULL"), 2);
    EXPECT_EQ(raw.integer("SELECT count(*) FROM sqlite_master WHERE name = 'devices_public_key'"), 1);
    // managed_tasks: rebuilt with 'claude' and the permission mode, rows and
    // values unchanged, the three indexes back, the old table gone.
    EXPECT_NE(raw.text("SELECT sql FROM sqlite_master WHERE name = 'managed_tasks'").find("'claude'"),
              std::string::npos);
    EXPECT_EQ(raw.text("SELECT group_concat(id || '|' || provider || '|' || coalesce(resume_command, '-') || '|' || "
                       "codex_permission_mode || '|' || status || '|' || detail || '|' || created_at_ms || '|' || "
                       "updated_at_ms, ';') FROM (SELECT * FROM managed_tasks ORDER BY id)"),
              "t1|codex|-|inherit|running||10|30;t2|kimi|kimi --continue|inherit|stopped|exited|11|20;"
              "t3|qwen|-|inherit|failed|boom|12|10");
    EXPECT_EQ(raw.integer("SELECT count(*) FROM sqlite_master WHERE name = 'managed_tasks_before_claude'"), 0);
    EXPECT_EQ(raw.text("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type = 'index' "
                       "AND tbl_name = 'managed_tasks' AND name NOT LIKE 'sqlite_%' ORDER BY name)"),
              "managed_tasks_session_status,managed_tasks_status_updated_at,managed_tasks_updated_at");
    // The old version row keeps its time; 2 and 3 are added.
    EXPECT_EQ(raw.text("SELECT group_concat(version || ':' || (applied_at_ms = 42), ',') FROM schema_migrations"),
              "1:1,2:0,3:0");

    // The migrated file works: a Claude task can be stored and read back.
    auto stores = open_all(db);
    ASSERT_TRUE(stores);
    auto created = run(stores->tasks.create_task(sample_task("t4", "claude-d", AgentProvider::Claude)));
    ASSERT_TRUE(created.ok()) << created.error().display();
    auto listed = run(stores->tasks.list_tasks());
    ASSERT_TRUE(listed.ok()) << listed.error().display();
    ASSERT_EQ(listed->size(), 4u);
    EXPECT_EQ((*listed)[3].id, "t3");
    EXPECT_EQ((*listed)[3].detail, "boom");

    // A later start leaves the rebuilt table alone.
    std::string schema_before = raw.text("SELECT group_concat(sql, ';') FROM sqlite_master");
    ASSERT_TRUE(open_all(db));
    EXPECT_EQ(raw.text("SELECT group_concat(sql, ';') FROM sqlite_master"), schema_before);
  }
}

TEST(DatabaseTest, FailedProviderRebuildIsRolledBackAndFailsTheOpen) {
  test::ScopedTempDir dir;
  auto db = dir.path() / "tavrin.db";
  {
    RawDb raw(db);
    // An old table without a status check holds a row the new table refuses,
    // so the copy step of the rebuild fails after the rename.
    raw.exec(
        "CREATE TABLE managed_tasks (id TEXT PRIMARY KEY, session TEXT NOT NULL,"
        " provider TEXT NOT NULL CHECK (provider IN ('codex', 'kimi', 'qwen')), project_name TEXT NOT NULL,"
        " working_directory TEXT NOT NULL, resume_command TEXT, status TEXT NOT NULL, detail TEXT NOT NULL,"
        " created_at_ms INTEGER NOT NULL, updated_at_ms INTEGER NOT NULL);"
        "INSERT INTO managed_tasks VALUES ('t1', 's', 'codex', 'p', '/p', NULL, 'bogus', '', 1, 1);");
  }
  auto tasks = SqliteTaskStore::open(db);
  ASSERT_FALSE(tasks.ok());
  EXPECT_EQ(tasks.error().kind, TaskError::Kind::Persistence);
  EXPECT_NE(tasks.error().text.find("CHECK constraint failed"), std::string::npos) << tasks.error().text;

  RawDb raw(db);
  EXPECT_EQ(raw.integer("SELECT count(*) FROM sqlite_master WHERE name = 'managed_tasks_before_claude'"), 0);
  EXPECT_EQ(raw.text("SELECT sql FROM sqlite_master WHERE name = 'managed_tasks'").find("'claude'"), std::string::npos);
  EXPECT_EQ(raw.text("SELECT id || status FROM managed_tasks"), "t1bogus");
  // The column added before the rebuild is not part of its transaction.
  EXPECT_EQ(raw.text("SELECT codex_permission_mode FROM managed_tasks"), "inherit");
  // Nothing is left locked: the file is writable from another connection.
  EXPECT_EQ(raw.try_exec("UPDATE managed_tasks SET detail = 'x'"), "");
}

TEST(DatabaseTest, AThrowingJobPoisonsOnlyItsOwnStore) {
  test::ScopedTempDir dir;
  auto stores = open_all(dir.path() / "tavrin.db");
  ASSERT_TRUE(stores);

  auto thrown = run(run_store_job(stores->tasks.connection(), [](sql::Connection&) -> Result<int, TaskError> {
    throw std::runtime_error("boom");
  }));
  ASSERT_FALSE(thrown.ok());
  EXPECT_EQ(thrown.error().display(), "task persistence failed: blocking job failed: boom");

  for (int i = 0; i < 2; ++i) {
    auto listed = run(stores->tasks.list_tasks());
    ASSERT_FALSE(listed.ok());
    EXPECT_EQ(listed.error(), TaskError::persistence("database lock was poisoned"));
  }
  auto created = run(stores->tasks.create_task(sample_task("t1", "s1")));
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().display(), "task persistence failed: database lock was poisoned");

  // Another connection on the same file carries on.
  auto devices = run(stores->devices.list_devices());
  ASSERT_TRUE(devices.ok()) << devices.error().display();
  auto other = SqliteTaskStore::open(dir.path() / "tavrin.db");
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE(run(other->create_task(sample_task("t1", "s1"))).ok());
}

// A write held on another connection of the same WAL file must make the
// read-then-write operations wait (busy time-out), not fail at once with
// "database is locked" as a deferred transaction's lock upgrade does.
TEST(DatabaseTest, ReadThenWriteTransactionsWaitForAnotherConnectionsWrite) {
  test::ScopedTempDir dir;
  auto db = dir.path() / "tavrin.db";
  auto stores = open_all(db);
  ASSERT_TRUE(stores);
  // One committed write first, so that every connection's snapshot is stale.
  ASSERT_TRUE(run(stores->tasks.create_task(sample_task("t0", "s0"))).ok());

  RawDb holder(db);
  holder.exec("BEGIN IMMEDIATE; INSERT INTO devices VALUES ('x', 'x', 'FP-X', NULL, 'pending', 1, 1);");
  std::thread release([&holder] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    holder.exec("COMMIT");
  });

  DeviceRecord phone{"d1", "phone", "FP-1", "key-1", DeviceStatus::Pending, 5, 5};
  auto registered = run(stores->devices.apply_device_command(DeviceCommand::Register{phone}));
  auto created = run(stores->tasks.create_task(sample_task("t1", "s1")));
  release.join();

  ASSERT_TRUE(registered.ok()) << registered.error().display();
  ASSERT_TRUE(created.ok()) << created.error().display();
  EXPECT_EQ(registered->devices.size(), 2u);  // sees the other connection's commit
  RawDb check(db);
  EXPECT_EQ(check.integer("SELECT count(*) FROM managed_tasks"), 2);
}

// The stores of one process share a file; opening one must not release the
// locks of those already open. Without its shared lock on the database
// file, a WAL connection is invisible to other processes: the next one to
// close takes itself for the last, checkpoints and deletes the WAL file,
// and the daemon's later commits go to the deleted file. Another process
// (the sqlite3 shell) reads the devices after each commit.
TEST(DatabaseTest, AnotherProcessSeesEveryCommitAfterTheStoresOpened) {
  test::ScopedTempDir dir;
  auto db = dir.path() / "tavrin.db";
  auto stores = open_all(db);
  ASSERT_TRUE(stores);
  auto count_elsewhere = [&db] {
    test::RunResult r = test::run_process("/usr/bin/sqlite3", {db.string(), "SELECT count(*) FROM devices"});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  };
  for (int i = 1; i <= 3; ++i) {
    const std::string n = std::to_string(i);
    DeviceRecord phone{"d" + n, "phone", "FP-" + n, "key-" + n, DeviceStatus::Pending, 5, 5};
    ASSERT_TRUE(run(stores->devices.apply_device_command(DeviceCommand::Register{phone})).ok());
    EXPECT_EQ(count_elsewhere(), n + "\n") << "after commit " << n;
  }
}

TEST(DatabaseTest, ErrorTypesDisplayAndDebugEveryVariant) {
  struct Case {
    std::string display, debug, want_display, want_debug;
  };
  const Case cases[] = {
      {DeviceRegistryError::not_found().display(), DeviceRegistryError::not_found().debug(), "device not found",
       "NotFound"},
      {DeviceRegistryError::device_not_revoked().display(), DeviceRegistryError::device_not_revoked().debug(),
       "only a revoked device record can be deleted", "DeviceNotRevoked"},
      {DeviceRegistryError::duplicate_fingerprint().display(), DeviceRegistryError::duplicate_fingerprint().debug(),
       "device fingerprint already belongs to another device", "DuplicateFingerprint"},
      // Quotes and control characters in the carried text are escaped in
      // the debug form only.
      {DeviceRegistryError::persistence("say \"hi\"\n").display(),
       DeviceRegistryError::persistence("say \"hi\"\n").debug(), "device persistence failed: say \"hi\"\n",
       "Persistence(\"say \\\"hi\\\"\\n\")"},
      {ResumeError::rejected().display(), ResumeError::rejected().debug(), "resume admission was rejected", "Rejected"},
      {ResumeError::expired().display(), ResumeError::expired().debug(), "resume credential expired", "Expired"},
      {ResumeError::random().display(), ResumeError::random().debug(), "operating-system random source failed",
       "Random"},
      {ResumeError::persistence("disk").display(), ResumeError::persistence("disk").debug(),
       "resume credential persistence failed: disk", "Persistence(\"disk\")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.display, c.want_display);
    EXPECT_EQ(c.debug, c.want_debug);
  }
}

}  // namespace
}  // namespace dz
