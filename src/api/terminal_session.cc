/*
 * Finds the managed task a terminal request is meant for and carries commands to the bridge on its
 * behalf. Session choice works on the stored task list alone, without asking the bridge. Bridge
 * traffic goes through terminal_bridge_request, which turns its failures into API errors, and the
 * two session lookups build on it.
 */
#include "api/terminal_session.h"

#include <utility>

#include "agent_commands/session_names.h"
#include "storage/task_store.h"
#include "tasks/task_manager.h"
#include "wsl_bridge/bridge_client.h"

namespace dz::api {

namespace {

ApiError unmanaged_session(std::string message) {
  return api_error(ErrorCategory::Forbidden, "unmanaged_session", std::move(message));
}

ApiError bridge_unavailable(std::string message) {
  return api_error(ErrorCategory::Unavailable, "wsl_bridge_unavailable", std::move(message));
}
}  // namespace

// A named session must match a task exactly, whatever its status. Without a name the first live
// task in list order wins, or else the first task: finished A, live B, live C gives B, while
// finished A, finished B gives A.
Result<ManagedTask, ApiError> choose_managed_task(std::vector<ManagedTask> tasks,
                                                  const std::optional<std::string>& session) {
  if (session) {
    if (auto valid = validate_task_session_name(*session); !valid) {
      return fail(unmanaged_session(valid.error().display()));
    }
    for (ManagedTask& task : tasks) {
      if (task.spec.session == *session) return std::move(task);
    }
    return fail(unmanaged_session("会话 " + *session + " 没有登记为 Tavrin 任务。"));
  }
  for (ManagedTask& task : tasks) {
    if (is_live(task.status)) return std::move(task);
  }
  // This check must come before front(), which needs a non-empty list.
  if (tasks.empty()) return fail(task_not_found_error(std::string(kNoControllableTask)));
  return std::move(tasks.front());
}

Task<Result<ManagedTask, ApiError>> resolve_managed_session(const AppState& state, std::optional<std::string> session) {
  auto tasks = co_await state.tasks->store()->list_tasks();
  if (!tasks) co_return fail(task_error_to_api_error(tasks.error()));
  co_return choose_managed_task(std::move(*tasks), session);
}

Task<Result<wsl_bridge::BridgePayload, ApiError>> terminal_bridge_request(const AppState& state,
                                                                          wsl_bridge::BridgeCommand command) {
  // A missing bridge and a failed request share one error code and differ only in their message.
  if (!state.bridge) co_return fail(bridge_unavailable(std::string(kBridgeNotAttached)));
  auto reply = co_await wsl_bridge::send_bridge_request(state.bridge, std::move(command));
  if (!reply) co_return fail(bridge_unavailable(wsl_bridge::fmt_bridge_error(reply.error())));
  co_return std::move(*reply);
}

Task<Result<std::vector<wsl_bridge::BridgeSession>, ApiError>> list_bridge_sessions(const AppState& state) {
  wsl_bridge::BridgeCommand ask = wsl_bridge::command::ListSessions{};
  auto reply = co_await terminal_bridge_request(state, std::move(ask));
  if (!reply) co_return fail(std::move(reply).error());
  // The reply is a variant; any alternative other than a session list is reported as an invalid
  // response.
  auto* sessions = std::get_if<wsl_bridge::payload::Sessions>(&*reply);
  if (!sessions) co_return fail(invalid_bridge_response_error("任务桥返回了错误的会话列表。"));
  co_return std::move(sessions->sessions);
}

Task<Result<std::optional<wsl_bridge::BridgeSession>, ApiError>> find_bridge_session(const AppState& state,
                                                                                     std::string session) {
  auto sessions = co_await list_bridge_sessions(state);
  if (!sessions) co_return fail(std::move(sessions).error());
  for (wsl_bridge::BridgeSession& s : *sessions) {
    if (s.session == session) co_return std::optional<wsl_bridge::BridgeSession>(std::move(s));
  }
  // A session the bridge does not list is a success with an empty value, so callers can tell it
  // from a failed request.
  co_return std::optional<wsl_bridge::BridgeSession>();
}

}  // namespace dz::api
