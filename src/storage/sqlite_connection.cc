/*
 * Compiles SQL text into statements, binds values, steps through rows and copies columns out,
 * turning each SQLite return code into a result or an error text. A connection opens the database
 * and produces statement handles, either finalised on destruction or lent from a cache keyed by
 * the SQL text. A lent handle shares an in-use flag with its cache entry, so it must be dropped
 * before the connection is destroyed. The usual order is prepare, bind, step, then read columns
 * while step reports a row.
 */
#include "storage/sqlite_connection.h"

#include <sqlite3.h>

#include <utility>

namespace dz::sql {

namespace {

// SQLITE_NULL takes the default branch.
std::string_view storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

}  // namespace

// Emptying the source makes its destructor do nothing; otherwise it would finalise the statement,
// or mark it free in the cache, while the new handle still uses it.
Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)), in_use_(std::exchange(other.in_use_, nullptr)) {}

Statement::~Statement() {
  if (stmt_ == nullptr) return;
  if (in_use_ == nullptr) {
    sqlite3_finalize(stmt_);
    return;
  }
  // The reset's return code is ignored because it only repeats the failure of the last step.
  // Clearing the bindings then drops pointers into the caller's texts and blobs, which the kept
  // statement would otherwise carry into its next use.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  *in_use_ = false;
}

SqlError Statement::last_error() const { return SqlError{sqlite3_errmsg(db_)}; }

SqlResult<void> Statement::bind(std::span<const Param> params) {
  int expected = sqlite3_bind_parameter_count(stmt_);
  // SQLite reads an unbound parameter as NULL, so without this check a missing argument could go
  // unnoticed.
  if (static_cast<std::size_t>(expected) != params.size()) {
    return fail(SqlError{"Wrong number of parameters passed to query. Got " + std::to_string(params.size()) +
                         ", needed " + std::to_string(expected)});
  }
  // SQLite numbers parameters from 1, while the column readers below count from 0.
  int index = 1;
  for (const Param& p : params) {
    int rc = SQLITE_OK;
    switch (p.kind_) {
      case Param::Kind::Null:
        rc = sqlite3_bind_null(stmt_, index);
        break;
      case Param::Kind::Integer:
        rc = sqlite3_bind_int64(stmt_, index, p.integer_);
        break;
      case Param::Kind::Text:
        rc = sqlite3_bind_text64(stmt_, index, p.bytes_.data(), p.bytes_.size(), SQLITE_STATIC, SQLITE_UTF8);
        break;
      case Param::Kind::Blob:
        // A zero-length blob with a null pointer would bind NULL; bind an
        // explicit empty blob instead.
        rc = p.bytes_.empty() ? sqlite3_bind_zeroblob(stmt_, index, 0)
                              : sqlite3_bind_blob64(stmt_, index, p.bytes_.data(), p.bytes_.size(), SQLITE_STATIC);
        break;
    }
    if (rc != SQLITE_OK) return fail(last_error());
    ++index;
  }
  return {};
}

// After false, a further call would run the statement again from the start, because SQLite resets
// it automatically.
SqlResult<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(last_error());
}

SqlResult<void> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::move(row).failure();
    if (!*row) return {};
  }
}

SqlError Statement::invalid_column_type(int column, std::string_view type) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return SqlError{"Invalid column type " + std::string(type) + " at index: " + std::to_string(column) +
                  ", name: " + (name ? name : "")};
}

SqlError Statement::conversion_error(int column, std::string_view type, std::string_view cause) {
  return SqlError{"Conversion error from type " + std::string(type) + " at index: " + std::to_string(column) + ", " +
                  std::string(cause)};
}

SqlResult<std::string> Statement::text(int column) const {
  // The stored type is read first, since a conversion by the column functions may change what
  // SQLite reports. The byte count comes after the text pointer, so it measures the UTF-8 form and
  // keeps embedded zero bytes.
  int type = sqlite3_column_type(stmt_, column);
  if (type != SQLITE_TEXT) return fail(invalid_column_type(column, storage_class_name(type)));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  int n = sqlite3_column_bytes(stmt_, column);
  if (p == nullptr) return fail(last_error());  // out of memory while converting
  return std::string(p, static_cast<std::size_t>(n));
}

SqlResult<std::optional<std::string>> Statement::optional_text(int column) const {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::optional<std::string>();
  auto t = text(column);
  if (!t) return std::move(t).failure();
  return std::optional<std::string>(std::move(*t));
}

SqlResult<std::int64_t> Statement::integer(int column) const {
  int type = sqlite3_column_type(stmt_, column);
  // Nothing is coerced: a stored 1.0 in a Real column fails as "Real" instead of becoming 1.
  if (type != SQLITE_INTEGER) return fail(invalid_column_type(column, storage_class_name(type)));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

SqlResult<std::vector<std::uint8_t>> Statement::blob(int column) const {
  int type = sqlite3_column_type(stmt_, column);
  if (type != SQLITE_BLOB) return fail(invalid_column_type(column, storage_class_name(type)));
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  int n = sqlite3_column_bytes(stmt_, column);
  // SQLite returns a null pointer for a zero-length blob, so the empty case never touches p.
  if (n == 0) return std::vector<std::uint8_t>();
  return std::vector<std::uint8_t>(p, p + n);
}

SqlResult<std::unique_ptr<Connection>> Connection::open(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle that holds the message and must be closed, so
    // the text is copied first. Without a handle, only the code's generic text is available.
    std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return fail(SqlError{std::move(text)});
  }
  // Extended codes make SQLite's messages no different, but let a busy
  // snapshot be told apart from a plain busy while debugging.
  sqlite3_extended_result_codes(db, 1);
  return std::unique_ptr<Connection>(new Connection(db));
}

Connection::~Connection() {
  if (db_ == nullptr) return;
  if (in_transaction()) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  // Kept statements belong to the connection and are not finalised by their handles, so they are
  // released here before the close.
  for (auto& [text, c] : cached_) sqlite3_finalize(c.stmt);
  sqlite3_close_v2(db_);
}

// Statements that ran before the failing one keep their effect, and a BEGIN among them leaves its
// transaction open. The caller can check in_transaction and roll back, as the provider migration
// does.
SqlResult<void> Connection::execute_batch(std::string_view sql) {
  std::string text(sql);  // sqlite3_exec wants a terminated string
  char* message = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  std::string error = message ? message : sqlite3_errmsg(db_);
  sqlite3_free(message);
  return fail(SqlError{std::move(error)});
}

SqlResult<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(SqlError{sqlite3_errmsg(db_)});
  }
  // Text holding only blanks or comments compiles successfully to no statement.
  if (stmt == nullptr) return fail(SqlError{"statement is empty"});
  return Statement(db_, stmt);
}

SqlResult<Statement> Connection::prepare_cached(std::string_view sql) {
  auto [it, added] = cached_.try_emplace(std::string(sql));
  Cached& c = it->second;
  // For one text, the first call compiles and lends the kept statement; a second call during that
  // loan gets a separate one, finalised on drop; a call after the loan ends reuses the first.
  if (c.in_use) return prepare(sql);
  if (added) {
    // PERSISTENT: SQLite keeps such statements in memory meant to last.
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &c.stmt,
                                nullptr);
    if (rc != SQLITE_OK || c.stmt == nullptr) {
      SqlError error{rc != SQLITE_OK ? sqlite3_errmsg(db_) : "statement is empty"};
      sqlite3_finalize(c.stmt);
      // A failed entry must go, or the next call would find it already present, skip compiling and
      // hand out a null statement.
      cached_.erase(it);
      return fail(std::move(error));
    }
  }
  c.in_use = true;
  return Statement(db_, c.stmt, &c.in_use);
}

SqlResult<void> Connection::execute_cached(std::string_view sql) {
  auto stmt = prepare_cached(sql);
  if (!stmt) return std::move(stmt).failure();
  // The handle is dropped on return, which resets the statement for its next run.
  return stmt->run();
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

// SQLite turns autocommit back on when an error makes it roll back by itself, so callers test this
// before sending their own ROLLBACK.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

}  // namespace dz::sql
