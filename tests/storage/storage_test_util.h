// Helpers for the store, event and registry tests: running a coroutine to
// completion, a raw SQLite connection for fixtures and inspection, and a
// settable clock.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "platform/clock.h"
#include "platform/runtime.h"
#include "platform/task.h"

namespace dz::test {

/// One runtime per test binary, with two workers as on the CI machine.
inline Runtime& test_runtime() {
  static Runtime* rt = new Runtime(2);  // never destroyed: blocking jobs may still post to it at exit
  return *rt;
}

/// Runs `task` on the test runtime and returns its value.
template <class T>
T run(Task<T> task) {
  std::optional<T> out;
  test_runtime().block_on([&]() -> Task<void> { out.emplace(co_await std::move(task)); }());
  return std::move(*out);
}

inline void run(Task<void> task) { test_runtime().block_on(std::move(task)); }

/// A plain connection beside the stores' own, for fixtures and checks.
class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << path;
    }
    sqlite3_busy_timeout(db_, 5000);
  }
  ~RawDb() { sqlite3_close_v2(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  /// Runs a batch; returns SQLite's message, empty on success.
  std::string try_exec(const std::string& sql) {
    char* message = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
    std::string out = rc == SQLITE_OK ? "" : (message ? message : sqlite3_errmsg(db_));
    sqlite3_free(message);
    return out;
  }
  void exec(const std::string& sql) {
    std::string error = try_exec(sql);
    ASSERT_EQ(error, "") << sql;
  }

  /// First column of the first row as text ("" when NULL, "<none>" without
  /// a row).
  std::string text(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sqlite3_errmsg(db_) << " in " << sql;
      return "<error>";
    }
    std::string out = "<none>";
    if (sqlite3_step(stmt) == SQLITE_ROW) {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      out = p ? p : "";
    }
    sqlite3_finalize(stmt);
    return out;
  }
  std::int64_t integer(const std::string& sql) { return std::stoll(text(sql)); }

  sqlite3* raw() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

/// Sets now_unix_ms() for the lifetime of the object.
class FixedClock {
 public:
  explicit FixedClock(std::int64_t now) {
    value().store(now);
    set_clock_source_for_test([] { return value().load(); });
  }
  ~FixedClock() { set_clock_source_for_test(nullptr); }
  void set(std::int64_t now) { value().store(now); }

 private:
  static std::atomic<std::int64_t>& value() {
    static std::atomic<std::int64_t> v{0};
    return v;
  }
};

}  // namespace dz::test
