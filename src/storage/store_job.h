// The machinery every store operation shares: one connection behind one
// mutex per store, each operation run as one job on the blocking pool, and
// the conversion of every failure into the store's persistence error.
//
// Thread rule: the mutex is taken only on a blocking-pool thread and held
// for the whole operation, transaction included; nothing here blocks an
// asynchronous worker.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/blocking_pool.h"
#include "platform/result.h"
#include "platform/task.h"
#include "storage/sqlite_connection.h"

namespace dz {

/// The persistence text of every operation on a store whose lock was
/// poisoned.
inline constexpr std::string_view kPoisonedLockText = "database lock was poisoned";

/// One store's connection and its lock. A job that ends by throwing while
/// holding the lock poisons it: the connection may be in the middle of a
/// transaction, so from then on every operation of that store fails at once
/// and touches nothing.
class StoreConnection {
 public:
  explicit StoreConnection(std::unique_ptr<sql::Connection> connection) : connection_(std::move(connection)) {}

  /// Holds the lock for one job.
  class Lock {
   public:
    explicit Lock(StoreConnection& owner) : owner_(owner), guard_(owner.mu_), exceptions_(std::uncaught_exceptions()) {}
    ~Lock() {
      if (std::uncaught_exceptions() > exceptions_) owner_.poisoned_ = true;
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    bool poisoned() const { return owner_.poisoned_; }
    sql::Connection& connection() { return *owner_.connection_; }

   private:
    StoreConnection& owner_;
    std::lock_guard<std::mutex> guard_;
    int exceptions_;
  };

 private:
  std::mutex mu_;
  bool poisoned_ = false;  // guarded by mu_
  std::unique_ptr<sql::Connection> connection_;
};

using StoreHandle = std::shared_ptr<StoreConnection>;

/// Runs `body(connection)` on the blocking pool with the store's lock held.
/// `body` returns Result<T, E> where E is the store's error type, which has
/// `static E persistence(std::string)`. A poisoned lock gives
/// persistence("database lock was poisoned"); a body that throws gives the
/// blocking pool's description of the failure (and poisons the lock).
///
/// Callers pass `body` as a named variable, never as a lambda written inside
/// the co_await: GCC 12 destroys a temporary built inside a co_await operand
/// (a closure, or an argument made from another temporary) twice, releasing
/// whatever it holds once too often.
template <class F, class R = std::invoke_result_t<F&, sql::Connection&>>
Task<R> run_store_job(StoreHandle handle, F body) {
  using E = typename R::error_type;
  // The result travels with the pool's closure rather than in this frame,
  // which is gone if the runtime is torn down while the job runs.
  auto out = std::make_shared<std::optional<R>>();
  std::function<void()> job = [out, handle = std::move(handle), body = std::move(body)]() mutable {
    StoreConnection::Lock lock(*handle);
    if (lock.poisoned()) {
      out->emplace(fail(E::persistence(std::string(kPoisonedLockText))));
      return;
    }
    out->emplace(body(lock.connection()));
  };
  auto done = co_await run_blocking_erased(std::move(job));
  if (!done) co_return fail(E::persistence(done.error().display()));
  co_return std::move(**out);
}

/// Runs `body()` between "BEGIN IMMEDIATE" and "COMMIT"; any failure,
/// COMMIT's included, ends the transaction with "ROLLBACK".
///
/// IMMEDIATE rather than DEFERRED: a deferred transaction that has read and
/// then writes must upgrade its lock, and SQLite does not run the busy
/// handler for that upgrade. With three connections on one WAL file, such a
/// write fails at once with "database is locked" whenever another store
/// holds or has just committed a write. Taking the write lock up front makes
/// the busy time-out apply instead.
template <class F, class R = std::invoke_result_t<F&>>
R in_write_transaction(sql::Connection& db, F body) {
  if (auto begin = db.execute_cached("BEGIN IMMEDIATE"); !begin) return std::move(begin).failure();
  R result = body();
  if (!result) {
    if (db.in_transaction()) (void)db.execute_cached("ROLLBACK");
    return result;
  }
  if (auto commit = db.execute_cached("COMMIT"); !commit) {
    if (db.in_transaction()) (void)db.execute_cached("ROLLBACK");
    return std::move(commit).failure();
  }
  return result;
}

}  // namespace dz
