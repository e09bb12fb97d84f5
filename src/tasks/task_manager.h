// TaskManager: the one service through which a managed task is started,
// stopped or opened in a terminal window.
//
// Each operation does the quick, persistent part at once (write the record,
// publish task_changed) and hands the runtime call to a detached job on the
// caller's executor; it returns the TaskCommand whose id the caller reports
// as accepted. The job later persists the outcome, publishes the new state
// and, on failure, a command_failed event with the same command id.
//
// A cheap handle: copies share the runtime, the store, the bus and the
// launch lock. Operations may run concurrently from any coroutine; the
// manager itself serialises nothing except the one case below.
//
// Session names are reused once a task has finished. Stopping or opening a
// finished task whose session another unfinished task now holds would kill
// or show that other task's agent, so it is refused with NotFound; the
// decision is taken under the launch lock, the lock that task launch holds
// from choosing a name until the task exists.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "control/task_error.h"
#include "control/task_records.h"
#include "events/event_bus.h"
#include "platform/async_mutex.h"
#include "platform/result.h"
#include "platform/task.h"
#include "storage/task_store.h"
#include "tasks/task_runtime.h"

namespace dz {

/// Finished tasks older than this are pruned after a task finishes.
inline constexpr std::int64_t kFinishedTaskRetentionMs = 2'592'000'000;  // 30 days

struct StartedTask {
  TaskCommand command;
  ManagedTask task;  // as created, status "starting"
};

class TaskManager {
 public:
  /// `launch_lock` is shared with task launch; a fresh one when null.
  TaskManager(std::shared_ptr<TaskRuntime> runtime, std::shared_ptr<TaskStore> store, EventBus events,
              std::shared_ptr<AsyncMutex> launch_lock = nullptr);

  /// Creates the task ("starting"), publishes it and spawns the start job,
  /// which opens a terminal window afterwards when `open_on_start` is set.
  /// Errors of create_task (DuplicateSession, Persistence) are returned and
  /// nothing is published.
  Task<Result<StartedTask, TaskError>> start_managed_task(TaskSpec spec, bool open_on_start);

  /// Marks the task "stopping", publishes it and spawns the stop job.
  /// NotFound when no task has the id, or when the task has finished and
  /// another unfinished task now holds its session.
  Task<Result<TaskCommand, TaskError>> stop_managed_task(std::string id);

  /// Spawns the open job; nothing is persisted or published. NotFound as
  /// for stop.
  Task<Result<TaskCommand, TaskError>> open_managed_task(std::string id);

  const std::shared_ptr<TaskRuntime>& runtime() const { return runtime_; }
  const std::shared_ptr<TaskStore>& store() const { return store_; }
  const EventBus& events() const { return events_; }
  const std::shared_ptr<AsyncMutex>& launch_lock() const { return launch_lock_; }

  /// True while this process's start job for the task has not written its
  /// outcome: the session may not exist yet, so reconciliation must not
  /// judge the task by the bridge's session list.
  bool start_job_in_flight(const std::string& task_id) const;

  struct StartJobs;
  /// Marks `task_id` as being started until the returned value is dropped.
  std::shared_ptr<void> mark_start_job(const std::string& task_id) const;

 private:
  std::shared_ptr<TaskRuntime> runtime_;
  std::shared_ptr<TaskStore> store_;
  EventBus events_;
  std::shared_ptr<AsyncMutex> launch_lock_;
  std::shared_ptr<StartJobs> start_jobs_;
};

}  // namespace dz
