// The task store: every managed task in the `managed_tasks` table.
//
// It enforces two rules of the task model: no two unfinished tasks share a
// tmux session name, and finished tasks survive only within the retention
// window of prune_finished_tasks.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control/task_error.h"
#include "control/task_records.h"
#include "platform/result.h"
#include "platform/task.h"
#include "storage/store_job.h"

namespace dz {

/// The most finished tasks a prune leaves.
inline constexpr std::int64_t kTaskRetentionLimit = 500;
/// The newest finished tasks a prune leaves whatever their age.
inline constexpr std::int64_t kTaskRetentionRecentLimit = 100;

class TaskStore {
 public:
  virtual ~TaskStore() = default;

  /// Every task, newest change first, ties by id ascending.
  virtual Task<Result<std::vector<ManagedTask>, TaskError>> list_tasks() = 0;
  /// The unfinished tasks (starting, running, stopping), in list order.
  virtual Task<Result<std::vector<ManagedTask>, TaskError>> list_active_tasks() = 0;
  /// nullopt when no task has the id.
  virtual Task<Result<std::optional<ManagedTask>, TaskError>> get_task(std::string id) = 0;
  /// DuplicateSession while an unfinished task holds the same session.
  virtual Task<Result<void, TaskError>> create_task(ManagedTask task) = 0;
  /// Overwrites every column with the record's values; NotFound when no row
  /// has the id. No session check.
  virtual Task<Result<void, TaskError>> update_task(ManagedTask task) = 0;
  /// Writes `task` only while the stored row still has `expected_status` and
  /// `expected_updated_at_ms` (the values of an earlier read). True when it
  /// wrote; false when the row changed or went away since that read.
  virtual Task<Result<bool, TaskError>> update_task_if_unchanged(ManagedTask task, TaskStatus expected_status,
                                                                 std::int64_t expected_updated_at_ms) = 0;
  /// Deletes finished tasks ranked (newest first, ties by id) above 500, and
  /// those ranked above 100 whose update is before `cutoff_ms`. Returns how
  /// many it deleted.
  virtual Task<Result<std::uint64_t, TaskError>> prune_finished_tasks(std::int64_t cutoff_ms) = 0;

  /// A count that every write operation of this store raises once it has
  /// ended, before its caller resumes, whatever its outcome. So a list read
  /// begun after the count was taken holds every write that had completed
  /// while the count stays the same. nullopt: the store cannot tell, and
  /// readers must read each time.
  virtual std::optional<std::uint64_t> write_generation() const { return std::nullopt; }
};

/// The SQLite implementation. Copies share the connection.
class SqliteTaskStore final : public TaskStore {
 public:
  /// Blocking: creates the parent directory, opens the file, applies the
  /// task schema and its migrations. Failure: Persistence with the text.
  static Result<SqliteTaskStore, TaskError> open(const std::filesystem::path& path);

  Task<Result<std::vector<ManagedTask>, TaskError>> list_tasks() override;
  Task<Result<std::vector<ManagedTask>, TaskError>> list_active_tasks() override;
  Task<Result<std::optional<ManagedTask>, TaskError>> get_task(std::string id) override;
  Task<Result<void, TaskError>> create_task(ManagedTask task) override;
  Task<Result<void, TaskError>> update_task(ManagedTask task) override;
  Task<Result<bool, TaskError>> update_task_if_unchanged(ManagedTask task, TaskStatus expected_status,
                                                         std::int64_t expected_updated_at_ms) override;
  Task<Result<std::uint64_t, TaskError>> prune_finished_tasks(std::int64_t cutoff_ms) override;
  std::optional<std::uint64_t> write_generation() const override;

  const StoreHandle& connection() const { return connection_; }

 private:
  using Generation = std::shared_ptr<std::atomic<std::uint64_t>>;
  SqliteTaskStore(StoreHandle connection, std::shared_ptr<const std::filesystem::path> path)
      : connection_(std::move(connection)),
        path_(std::move(path)),
        generation_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

  StoreHandle connection_;
  std::shared_ptr<const std::filesystem::path> path_;  // kept with the store; no operation reads it
  // Shared by copies, as the connection is: every write goes through it.
  Generation generation_;
};

}  // namespace dz
