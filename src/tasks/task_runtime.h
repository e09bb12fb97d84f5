// TaskRuntime: what the task manager drives to run an agent session, and
// the runtime installed when the daemon runs without a task bridge.
//
// The WSL implementation over the task bridge lives in wsl_bridge/. Every
// implementation may be called concurrently, for the same or different
// tasks. The task is borrowed for the duration of the call.
#pragma once

#include <memory>

#include "control/task_error.h"
#include "control/task_records.h"
#include "platform/result.h"
#include "platform/task.h"

namespace dz {

class TaskRuntime {
 public:
  virtual ~TaskRuntime() = default;

  /// Starts the agent session described by the task's spec.
  virtual Task<Result<void, TaskError>> start_runtime_task(const ManagedTask& task) = 0;
  /// Stops the task's session.
  virtual Task<Result<void, TaskError>> stop_runtime_task(const ManagedTask& task) = 0;
  /// Opens a desktop terminal window attached to the task's running session.
  virtual Task<Result<void, TaskError>> open_runtime_terminal(const ManagedTask& task) = 0;
};

/// Without a bridge: start and stop fail with Runtime("the Windows WSL
/// bridge has not been attached"), opening with Runtime("the Windows
/// terminal bridge has not been attached"). Stateless.
class UnattachedTaskRuntime final : public TaskRuntime {
 public:
  Task<Result<void, TaskError>> start_runtime_task(const ManagedTask& task) override;
  Task<Result<void, TaskError>> stop_runtime_task(const ManagedTask& task) override;
  Task<Result<void, TaskError>> open_runtime_terminal(const ManagedTask& task) override;
};

}  // namespace dz
