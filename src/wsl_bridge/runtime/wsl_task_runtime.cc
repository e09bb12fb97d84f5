#include "wsl_bridge/runtime/wsl_task_runtime.h"

#include "wsl_bridge/bridge_client.h"

namespace dz::wsl_bridge {

namespace {

// The running flag of a session_state reply; none for any other outcome,
// with the bridge's own error kept for the caller.
struct SessionAnswer {
  std::optional<BridgeError> error;
  std::optional<bool> running;
};

// The command is taken as a named value: a command built inside the
// co_await expression would be destroyed twice by GCC 12.
Task<SessionAnswer> ask_session(std::shared_ptr<BridgeClient> bridge, BridgeCommand command) {
  auto reply = co_await send_bridge_request(std::move(bridge), std::move(command));
  SessionAnswer answer;
  if (!reply) {
    answer.error = std::move(reply).error();
  } else if (const auto* state = std::get_if<payload::SessionState>(&*reply)) {
    answer.running = state->running;
  }
  co_return answer;
}

}  // namespace

Task<Result<void, TaskError>> WslTaskRuntime::start_runtime_task(const ManagedTask& task) {
  BridgeCommand start = command::StartSession{task.spec};
  SessionAnswer answer = co_await ask_session(bridge_, std::move(start));
  if (answer.error) co_return fail(TaskError::runtime(answer.error->display()));
  if (answer.running != true) co_return fail(TaskError::runtime("task bridge did not confirm the task is running"));
  co_return Result<void, TaskError>{};
}

Task<Result<void, TaskError>> WslTaskRuntime::stop_runtime_task(const ManagedTask& task) {
  BridgeCommand stop = command::StopSession{task.spec.session};
  SessionAnswer answer = co_await ask_session(bridge_, std::move(stop));
  if (answer.error) co_return fail(TaskError::runtime(answer.error->display()));
  if (answer.running != false) co_return fail(TaskError::runtime("task bridge did not confirm the task stopped"));
  co_return Result<void, TaskError>{};
}

Task<Result<void, TaskError>> WslTaskRuntime::open_runtime_terminal(const ManagedTask& task) {
  BridgeCommand has = command::HasSession{task.spec.session};
  SessionAnswer answer = co_await ask_session(bridge_, std::move(has));
  if (answer.error) co_return fail(TaskError::runtime(answer.error->display()));
  if (answer.running != true) co_return fail(TaskError::runtime("task session is not running"));
  co_return co_await terminal_->launch_terminal(task.spec.session, task.spec.provider);
}

}  // namespace dz::wsl_bridge
