#include "storage/schema.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <system_error>

#include "platform/owner_only_file.h"

namespace dz {

namespace {

// Applied to every connection by the first statements of its batch.
constexpr std::string_view kPragmas =
    "PRAGMA journal_mode = WAL;\n"
    "PRAGMA synchronous = FULL;\n"
    "PRAGMA foreign_keys = ON;\n"
    "PRAGMA busy_timeout = 5000;\n";

constexpr std::string_view kSchemaMigrationsTable =
    "CREATE TABLE IF NOT EXISTS schema_migrations (\n"
    "version INTEGER PRIMARY KEY,\n"
    "applied_at_ms INTEGER NOT NULL\n"
    ");\n";

constexpr std::string_view kDevicesTable =
    "CREATE TABLE IF NOT EXISTS devices (\n"
    "id TEXT PRIMARY KEY,\n"
    "name TEXT NOT NULL,\n"
    "fingerprint TEXT NOT NULL UNIQUE,\n"
    "public_key_base64 TEXT,\n"
    "status TEXT NOT NULL CHECK (status IN ('pending', 'allowed', 'revoked')),\n"
    "created_at_ms INTEGER NOT NULL,\n"
    "updated_at_ms INTEGER NOT NULL\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS devices_updated_at\n"
    "ON devices(updated_at_ms DESC);\n";

constexpr std::string_view kManagedTasksColumns =
    "id TEXT PRIMARY KEY,\n"
    "session TEXT NOT NULL,\n"
    "provider TEXT NOT NULL CHECK (provider IN ('codex', 'claude', 'kimi', 'qwen')),\n"
    "project_name TEXT NOT NULL,\n"
    "working_directory TEXT NOT NULL,\n"
    "resume_command TEXT,\n"
    "codex_permission_mode TEXT NOT NULL DEFAULT 'inherit' CHECK (\n"
    "codex_permission_mode IN ('inherit', 'full-access')\n"
    "),\n"
    "status TEXT NOT NULL CHECK (\n"
    "status IN ('starting', 'running', 'stopping', 'stopped', 'failed')\n"
    "),\n"
    "detail TEXT NOT NULL,\n"
    "created_at_ms INTEGER NOT NULL,\n"
    "updated_at_ms INTEGER NOT NULL\n";

constexpr std::string_view kManagedTasksIndexes =
    "CREATE INDEX IF NOT EXISTS managed_tasks_session_status\n"
    "ON managed_tasks(session, status);\n"
    "CREATE INDEX IF NOT EXISTS managed_tasks_updated_at\n"
    "ON managed_tasks(updated_at_ms DESC);\n"
    "CREATE INDEX IF NOT EXISTS managed_tasks_status_updated_at\n"
    "ON managed_tasks(status, updated_at_ms DESC, id ASC);\n";

constexpr std::string_view kResumeCredentialsTable =
    "CREATE TABLE IF NOT EXISTS device_resume_credentials (\n"
    "device_id TEXT PRIMARY KEY\n"
    "REFERENCES devices(id) ON DELETE CASCADE,\n"
    "credential_digest BLOB NOT NULL UNIQUE\n"
    "CHECK(length(credential_digest) = 32),\n"
    "phone_public_key_base64 TEXT NOT NULL,\n"
    "desktop_fingerprint TEXT NOT NULL,\n"
    "issued_at_ms INTEGER NOT NULL,\n"
    "expires_at_ms INTEGER NOT NULL,\n"
    "last_used_at_ms INTEGER NOT NULL\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS resume_credentials_expiry\n"
    "ON device_resume_credentials(expires_at_ms);\n";

constexpr std::string_view kDevicePublicKeyIndex =
    "CREATE UNIQUE INDEX IF NOT EXISTS devices_public_key\n"
    "ON devices(public_key_base64)\n"
    "WHERE public_key_base64 IS NOT NULL;\n";

// The rebuild copies every column by name; its statements after the
// CREATE TABLE reuse the index names, which are free again once the old
// table (and its indexes) are dropped.
constexpr std::string_view kClaudeRebuildCopy =
    "INSERT INTO managed_tasks (\n"
    "id, session, provider, project_name, working_directory,\n"
    "resume_command, codex_permission_mode, status, detail,\n"
    "created_at_ms, updated_at_ms\n"
    ")\n"
    "SELECT\n"
    "id, session, provider, project_name, working_directory,\n"
    "resume_command, codex_permission_mode, status, detail,\n"
    "created_at_ms, updated_at_ms\n"
    "FROM managed_tasks_before_claude;\n"
    "DROP TABLE managed_tasks_before_claude;\n"
    "CREATE INDEX managed_tasks_session_status ON managed_tasks(session, status);\n"
    "CREATE INDEX managed_tasks_updated_at ON managed_tasks(updated_at_ms DESC);\n"
    "CREATE INDEX managed_tasks_status_updated_at\n"
    "ON managed_tasks(status, updated_at_ms DESC, id ASC);\n"
    "COMMIT;\n";

std::string concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out += p;
  return out;
}

// The row of one schema version, written once: a later start ignores the
// insert and keeps the first time.
//
// The time is not unixepoch('subsec'): that needs SQLite 3.42, and on
// Debian 12's 3.40 it yields NULL, whereupon INSERT OR IGNORE drops the row
// without a word (a NOT NULL violation counts as "ignored"). julianday('now')
// carries the same millisecond precision on every version we meet.
std::string version_row(int version) {
  return "INSERT OR IGNORE INTO schema_migrations(version, applied_at_ms)\n"
         "VALUES (" +
         std::to_string(version) + ", CAST(ROUND((julianday('now') - 2440587.5) * 86400000.0) AS INTEGER));\n";
}

std::string managed_tasks_table() {
  return concat({"CREATE TABLE IF NOT EXISTS managed_tasks (\n", kManagedTasksColumns, ");\n", kManagedTasksIndexes});
}

const std::string& core_schema_sql() {
  static const std::string sql =
      concat({kPragmas, kSchemaMigrationsTable, kDevicesTable, managed_tasks_table(), version_row(1)});
  return sql;
}

const std::string& resume_credential_schema_sql() {
  static const std::string sql = concat({kPragmas, kSchemaMigrationsTable, kResumeCredentialsTable, version_row(3)});
  return sql;
}

const std::string& task_schema_sql() {
  static const std::string sql = concat({kPragmas, managed_tasks_table()});
  return sql;
}

const std::string& device_public_key_migration_sql() {
  static const std::string sql = concat({kDevicePublicKeyIndex, version_row(2)});
  return sql;
}

const std::string& claude_provider_rebuild_sql() {
  static const std::string sql =
      concat({"BEGIN IMMEDIATE;\n", "ALTER TABLE managed_tasks RENAME TO managed_tasks_before_claude;\n",
              "CREATE TABLE managed_tasks (\n", kManagedTasksColumns, ");\n", kClaudeRebuildCopy});
  return sql;
}

sql::SqlResult<bool> table_has_column(sql::Connection& db, std::string_view table_info_sql, std::string_view name) {
  auto stmt = db.prepare(table_info_sql);
  if (!stmt) return std::move(stmt).failure();
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::move(row).failure();
    if (!*row) return false;
    auto column = stmt->text(1);
    if (!column) return std::move(column).failure();
    if (*column == name) return true;
  }
}

}  // namespace

sql::SqlResult<void> migrate_device_public_keys(sql::Connection& db) {
  auto has = table_has_column(db, "PRAGMA table_info(devices)", "public_key_base64");
  if (!has) return std::move(has).failure();
  if (!*has) {
    if (auto r = db.execute_batch("ALTER TABLE devices ADD COLUMN public_key_base64 TEXT"); !r) return r;
  }
  return db.execute_batch(device_public_key_migration_sql());
}

sql::SqlResult<void> migrate_codex_permission_mode(sql::Connection& db) {
  auto has = table_has_column(db, "PRAGMA table_info(managed_tasks)", "codex_permission_mode");
  if (!has) return std::move(has).failure();
  if (*has) return {};
  return db.execute_batch(
      "ALTER TABLE managed_tasks\n"
      "ADD COLUMN codex_permission_mode TEXT NOT NULL DEFAULT 'inherit'\n"
      "CHECK (codex_permission_mode IN ('inherit', 'full-access'))");
}

sql::SqlResult<void> migrate_claude_provider(sql::Connection& db) {
  std::string definition;
  {
    // Finalized before the rebuild: SQLite refuses to drop a table while a
    // statement reading the schema is still open ("database table is locked").
    auto stmt = db.prepare("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'managed_tasks'");
    if (!stmt) return std::move(stmt).failure();
    auto row = stmt->step();
    if (!row) return std::move(row).failure();
    if (!*row) return fail(sql::SqlError{"Query returned no rows"});
    auto text = stmt->text(0);
    if (!text) return std::move(text).failure();
    definition = std::move(*text);
  }
  if (definition.find("'claude'") != std::string::npos) return {};

  auto rebuilt = db.execute_batch(claude_provider_rebuild_sql());
  // A failure part-way leaves the rename uncommitted; undo it here rather
  // than trusting whoever closes the connection.
  if (!rebuilt && db.in_transaction()) (void)db.execute_batch("ROLLBACK");
  return rebuilt;
}

sql::SqlResult<std::unique_ptr<sql::Connection>> open_store_database(const std::filesystem::path& path,
                                                                     StoreSchema schema) {
  std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    if (auto made = create_private_directories(parent); !made) {
      const FileError& e = made.error();
      return fail(sql::SqlError{e.sys_errno != 0 ? std::string(std::strerror(e.sys_errno)) : e.display()});
    }
  }
  // SQLite makes a new database file with mode 0644 less the umask, and
  // gives its -wal and -shm files the mode of the database file. Creating
  // the file 0600 before SQLite opens it keeps all three owner-only whatever
  // the umask, without changing the umask, which every thread of the
  // process shares. When this open fails, SQLite's own open below fails too
  // and reports why in its words.
  //
  // Only a file that does not exist yet is opened here (O_EXCL): closing a
  // descriptor of a file releases every POSIX lock this process holds on
  // it, those of the connections already open included (serve opens three
  // stores on one file). A connection in WAL mode holds a shared lock on the
  // database file for as long as it is open; without it, the next process
  // that closes its own connection (a reader, a backup, the sqlite3 shell)
  // takes itself for the last one, checkpoints and deletes the WAL file,
  // and every commit made afterwards goes to the deleted file and is lost.
  if (int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600); fd >= 0) ::close(fd);

  auto db = sql::Connection::open(path);
  if (!db) return std::move(db).failure();

  sql::SqlResult<void> step;
  switch (schema) {
    case StoreSchema::Device:
      step = (*db)->execute_batch(core_schema_sql());
      if (step) step = migrate_device_public_keys(**db);
      // The permission-mode column must exist before the provider rebuild,
      // whose copy statement reads it.
      if (step) step = migrate_codex_permission_mode(**db);
      if (step) step = migrate_claude_provider(**db);
      break;
    case StoreSchema::ResumeCredential:
      step = (*db)->execute_batch(resume_credential_schema_sql());
      break;
    case StoreSchema::Task:
      step = (*db)->execute_batch(task_schema_sql());
      if (step) step = migrate_codex_permission_mode(**db);
      if (step) step = migrate_claude_provider(**db);
      break;
  }
  if (!step) return std::move(step).failure();  // the connection closes here
  return std::move(*db);
}

}  // namespace dz
