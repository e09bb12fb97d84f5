// A thin value-returning wrapper over one SQLite connection and its
// prepared statements, used only by the stores in this folder.
//
// Every failure comes back as SqlError carrying the text the store reports
// (SQLite's own message, or the column-type and conversion texts the row
// mappers produce). Neither class is thread-safe: the store's mutex
// (store_job.h) serialises all use of a connection, so SQLite's own
// per-connection mutex is switched off.
#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace dz::sql {

/// A failure of the database library, as the text a store wraps in its own
/// persistence error.
struct SqlError {
  std::string text;

  /// Converts into any store error with a `persistence(text)` constructor,
  /// so that `return std::move(r).failure();` re-propagates a database
  /// failure from a body whose error type is the store's.
  template <class E>
  requires requires(std::string t) {
    { E::persistence(std::move(t)) } -> std::same_as<E>;
  }
  operator E() const { return E::persistence(text); }
};

template <class T>
using SqlResult = Result<T, SqlError>;

/// One statement parameter. Texts and blobs are bound without copying, so
/// the referenced data must outlive the statement's next step.
class Param {
 public:
  Param(std::int64_t v) : kind_(Kind::Integer), integer_(v) {}
  Param(std::string_view v) : kind_(Kind::Text), bytes_(v) {}
  Param(const std::string& v) : kind_(Kind::Text), bytes_(v) {}
  Param(const char* v) : kind_(Kind::Text), bytes_(v) {}
  /// NULL when absent.
  Param(const std::optional<std::string>& v)
      : kind_(v ? Kind::Text : Kind::Null), bytes_(v ? std::string_view(*v) : std::string_view()) {}
  static Param blob(std::span<const std::uint8_t> v) {
    Param p(std::int64_t{0});
    p.kind_ = Kind::Blob;
    p.bytes_ = std::string_view(reinterpret_cast<const char*>(v.data()), v.size());
    return p;
  }

 private:
  friend class Statement;
  enum class Kind { Null, Integer, Text, Blob };
  Kind kind_;
  std::int64_t integer_ = 0;
  std::string_view bytes_;
};

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  /// Binds ?1..?N in order after checking that the statement declares
  /// exactly as many parameters as given.
  SqlResult<void> bind(std::span<const Param> params);
  SqlResult<void> bind(std::initializer_list<Param> params) {
    return bind(std::span<const Param>(params.begin(), params.size()));
  }

  /// Advances; true when a row is available, false when done.
  SqlResult<bool> step();
  /// Steps until done (for statements that return no rows).
  SqlResult<void> run();

  /// Column readers. NULL or a value of another storage class fails with
  /// "Invalid column type <Type> at index: <i>, name: <column>".
  SqlResult<std::string> text(int column) const;
  SqlResult<std::optional<std::string>> optional_text(int column) const;
  SqlResult<std::int64_t> integer(int column) const;
  SqlResult<std::vector<std::uint8_t>> blob(int column) const;

  /// The invalid-column-type failure for `column`, naming `type` ("Null",
  /// "Integer", "Real", "Text" or "Blob").
  SqlError invalid_column_type(int column, std::string_view type) const;
  /// "Conversion error from type <type> at index: <i>, <cause>".
  static SqlError conversion_error(int column, std::string_view type, std::string_view cause);

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt, bool* in_use = nullptr) : db_(db), stmt_(stmt), in_use_(in_use) {}
  SqlError last_error() const;
  sqlite3* db_;
  sqlite3_stmt* stmt_;
  // Set for a statement the connection keeps (prepare_cached): dropping the
  // handle resets the statement and hands it back instead of finalising it.
  bool* in_use_;
};

class Connection {
 public:
  /// Opens `path` read-write, creating it when missing, with URI names
  /// allowed and without SQLite's per-connection mutex. Configuration is
  /// left to the caller's schema batch.
  static SqlResult<std::unique_ptr<Connection>> open(const std::filesystem::path& path);
  /// Rolls back an open transaction, then closes.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  /// Runs a multi-statement batch; the first failing statement ends it.
  SqlResult<void> execute_batch(std::string_view sql);
  SqlResult<Statement> prepare(std::string_view sql);
  /// As prepare, but the statement is compiled once per connection and kept
  /// for its life; the handle resets it (ending any read it left open) and
  /// clears its bindings when dropped. For the texts a store runs on every
  /// operation, where compiling costs about as much as running. A text whose
  /// kept statement is still held by another handle is prepared afresh.
  SqlResult<Statement> prepare_cached(std::string_view sql);
  /// Runs one statement without rows, compiled once (BEGIN, COMMIT).
  SqlResult<void> execute_cached(std::string_view sql);
  /// Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  /// True while an explicit transaction is open.
  bool in_transaction() const;

  sqlite3* raw() const { return db_; }

 private:
  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };

  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_;
  // Keyed by the text; a handle points at its entry's flag, which stays put
  // as the map grows (its nodes never move).
  std::unordered_map<std::string, Cached> cached_;
};

}  // namespace dz::sql
