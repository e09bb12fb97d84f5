// Managed task endpoints of the local API: list, start, stop and open under
// "/v1/tasks" (the commands answer 202 as soon as they are accepted), and
// the two admin routes under "/api/admin/sessions" that do the same work and
// then wait, on runtime timers, until the stored status confirms it.
//
// The module keeps no state between requests; each handler works through
// the task manager, its store and the task launcher of the AppState it borrows.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "api/api_error.h"
#include "api/http_types.h"
#include "api/router.h"
#include "control/enums.h"
#include "control/json.h"
#include "control/task_records.h"
#include "platform/result.h"
#include "services/app_state.h"
#include "tasks/task_manager.h"

namespace dz {
struct TaskLaunchError;
}

namespace dz::api {

/// How long an admin start waits for "running".
inline constexpr std::chrono::seconds kAdminStartConfirm{12};
/// How long an admin stop waits for "stopped".
inline constexpr std::chrono::seconds kAdminStopConfirm{10};

/// The body of both start routes. Only "cwd" is required; keys the record
/// does not define are refused.
struct StartTaskRequest {
  std::string cwd;
  std::optional<std::string> mode;  // "new" or "resume"; checked, then dropped
  AgentProvider provider = AgentProvider::Codex;
  std::optional<std::string> session_name;
  std::optional<std::string> resume_command;
  bool open_on_start = false;
};

/// Names a task by id, or else by session name.
struct TaskControlRequest {
  std::optional<std::string> task_id;
  std::optional<std::string> session;
};

json::ReadResult<StartTaskRequest> read_start_task_request(json::Reader& r);
json::ReadResult<TaskControlRequest> read_task_control_request(json::Reader& r);

/// The body of the three 202 answers.
struct TaskCommandReply {
  std::string task_id;
  std::string session;
  std::string project_name;
  std::string command_id;
  TaskStatus status = TaskStatus::Starting;
  std::string message;
};

TaskCommandReply new_task_command_reply(const ManagedTask& task, std::string command_id, TaskStatus status,
                                        std::string message);
/// {"ok":true,"taskId","session","projectName","commandId","status","message"}.
HttpResponse task_command_response(unsigned status, const TaskCommandReply& reply);

/// The API error of each task launch failure (Chinese messages for task
/// launch's own refusals, the task error table for a held TaskError).
ApiError task_launch_error_to_api_error(const TaskLaunchError& error);

/// Checks the folder and the mode, then prepares and at once commits the
/// launch. The task exists in "starting" when this succeeds.
Task<Result<StartedTask, ApiError>> launch_task_from_request(const AppState& state, StartTaskRequest request);
/// The task named by id (which alone decides when given) or else by session
/// name; the most recently updated task wins. Finished tasks are found too.
Task<Result<ManagedTask, ApiError>> resolve_task_control_request(const AppState& state, TaskControlRequest request);
/// What await_task_state's refusals say.
struct TaskStateWait {
  std::string_view timeout_message = "任务运行状态确认超时。";
  /// When set, a task that is no longer listed ends the wait at once with
  /// 404 "task_not_found" and this message; otherwise the wait goes on.
  std::optional<std::string_view> missing_message;
};

/// Reads the task list once, then follows the task's changes on the event
/// bus (subscribed before the read, so no change is lost between them;
/// after a lag the list is read again) until the task shows `wanted`
/// (returned as read or as announced), turns "failed" (503
/// "task_runtime_failed" with its detail) or `timeout` passes (503
/// "task_runtime_timeout"); store reads count against the deadline.
Task<Result<ManagedTask, ApiError>> await_task_state(const AppState& state, std::string task_id, TaskStatus wanted,
                                                     std::chrono::milliseconds timeout, TaskStateWait wait = {});

/// Shares task-list reads between concurrent GET "/v1/tasks" requests. A
/// request never joins a read that is already running (it may have begun
/// before a write the request must see): it waits for the next read, which
/// starts when the running one ends and answers every request that arrived
/// meanwhile. So each answer is as fresh as a read of its own, and a burst of
/// requests costs about two store reads. While the store's write generation
/// (TaskStore::write_generation) is the one taken before the last read
/// began, no write has ended since, and that read's answer is given at once.
class TaskListReads;
std::shared_ptr<TaskListReads> make_task_list_reads(std::shared_ptr<TaskStore> store);

Task<HttpResponse> list_tasks_handler(std::shared_ptr<TaskListReads> reads);
Task<HttpResponse> start_task_handler(const AppState& state, HttpRequest request);
Task<HttpResponse> stop_task_handler(const AppState& state, HttpRequest request);
Task<HttpResponse> open_task_handler(const AppState& state, HttpRequest request);
Task<HttpResponse> admin_start_session_handler(const AppState& state, HttpRequest request);
Task<HttpResponse> admin_stop_session_handler(const AppState& state, HttpRequest request);

/// The six task routes.
Router task_api_router(const AppState& state);

}  // namespace dz::api
