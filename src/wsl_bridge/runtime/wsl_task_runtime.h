// WslTaskRuntime: the TaskRuntime over the task bridge. Starting asks the
// bridge to create the task's tmux session, stopping to end it, opening
// whether it runs and then opens a desktop terminal window on it.
//
// Every failure is TaskError::Runtime with a text (the bridge error's
// display text, or one of the fixed texts below). No state of its own; any
// number of calls may run at once.
#pragma once

#include <memory>

#include "tasks/task_runtime.h"
#include "wsl_bridge/runtime/terminal_launcher.h"

namespace dz::wsl_bridge {

class BridgeClient;

class WslTaskRuntime final : public TaskRuntime {
 public:
  WslTaskRuntime(std::shared_ptr<BridgeClient> bridge, std::shared_ptr<TerminalLauncher> terminal)
      : bridge_(std::move(bridge)), terminal_(std::move(terminal)) {}

  /// start_session; only a session_state reply with running true succeeds,
  /// else "task bridge did not confirm the task is running".
  Task<Result<void, TaskError>> start_runtime_task(const ManagedTask& task) override;
  /// stop_session; only session_state with running false succeeds, else
  /// "task bridge did not confirm the task stopped".
  Task<Result<void, TaskError>> stop_runtime_task(const ManagedTask& task) override;
  /// has_session, then the terminal launcher when it runs; else "task
  /// session is not running" and no window.
  Task<Result<void, TaskError>> open_runtime_terminal(const ManagedTask& task) override;

 private:
  std::shared_ptr<BridgeClient> bridge_;
  std::shared_ptr<TerminalLauncher> terminal_;
};

}  // namespace dz::wsl_bridge
