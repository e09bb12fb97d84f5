// The database file "tavrin.db": its schema batches, the migrations that
// bring an older file up to date, and the open shared by the three stores.
//
// Every migration decides by inspecting the schema itself; the version rows
// in schema_migrations are written once and never read.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "storage/sqlite_connection.h"

namespace dz {

/// Which store is opening: each runs its own schema batch and migrations.
enum class StoreSchema { Device, ResumeCredential, Task };

/// Creates the parent directory of `path` (with missing ancestors) when the
/// path has one, opens the file, runs the schema batch of `schema` and its
/// migrations. Blocking. On failure the connection is closed (rolling back
/// a half-done repair) and the text of the first failure is returned.
sql::SqlResult<std::unique_ptr<sql::Connection>> open_store_database(const std::filesystem::path& path,
                                                                     StoreSchema schema);

/// Schema steps, exposed for the tests that migrate hand-made old files.
sql::SqlResult<void> migrate_device_public_keys(sql::Connection& db);
sql::SqlResult<void> migrate_codex_permission_mode(sql::Connection& db);
sql::SqlResult<void> migrate_claude_provider(sql::Connection& db);

}  // namespace dz
