/*
 * Fails each runtime call with a fixed error without reading the task, so the manager's start and
 * stop jobs store the task as Failed.
 */
#include "tasks/task_runtime.h"

namespace dz {

namespace {
constexpr const char* kNoTaskBridge = "the Windows WSL bridge has not been attached";
constexpr const char* kNoTerminalBridge = "the Windows terminal bridge has not been attached";
}  // namespace

Task<Result<void, TaskError>> UnattachedTaskRuntime::start_runtime_task(const ManagedTask&) {
  co_return fail(TaskError::runtime(kNoTaskBridge));
}

Task<Result<void, TaskError>> UnattachedTaskRuntime::stop_runtime_task(const ManagedTask&) {
  co_return fail(TaskError::runtime(kNoTaskBridge));
}

// On this error the open job only publishes command_failed; the task's stored status stays
// unchanged.
Task<Result<void, TaskError>> UnattachedTaskRuntime::open_runtime_terminal(const ManagedTask&) {
  co_return fail(TaskError::runtime(kNoTerminalBridge));
}

}  // namespace dz
