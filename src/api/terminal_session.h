// The operations every terminal route and the live view share: turning the
// session a request names (or none) into its managed task, and talking to
// the task bridge with its failures as API errors.
//
// Terminal routes act only on managed tasks: a request's session name is
// only ever used to find a task, and every bridge command carries that
// task's own session name. Nothing here keeps state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_error.h"
#include "control/task_records.h"
#include "platform/result.h"
#include "platform/task.h"
#include "services/app_state.h"
#include "wsl_bridge/bridge_command.h"
#include "wsl_bridge/bridge_reply.h"

namespace dz::api {

inline constexpr std::string_view kNoControllableTask = "当前没有可控制的任务。";
inline constexpr std::string_view kBridgeNotAttached = "本机任务运行时尚未启动，无法控制终端。";

/// The task to act on, from `tasks` (most recently updated first). With a
/// name: the name must pass the session name rule (403 "unmanaged_session"
/// with the rule's English text) and belong to a task in any status (403
/// "unmanaged_session" "会话 <name> 没有登记为 Tavrin 任务。"). Without one:
/// the first starting or running task, else the most recently updated task,
/// else 404 "task_not_found" "当前没有可控制的任务。".
Result<ManagedTask, ApiError> choose_managed_task(std::vector<ManagedTask> tasks,
                                                  const std::optional<std::string>& session);

/// Reads the task list (a store failure through the TaskError table) and
/// chooses as above. The bridge is not consulted.
Task<Result<ManagedTask, ApiError>> resolve_managed_session(const AppState& state, std::optional<std::string> session);

/// Sends one command to the task bridge. 503 "wsl_bridge_unavailable" with
/// "本机任务运行时尚未启动，无法控制终端。" when none is attached (nothing
/// sent), or with the failure's display text when the request fails. The
/// caller checks the payload kind.
Task<Result<wsl_bridge::BridgePayload, ApiError>> terminal_bridge_request(const AppState& state,
                                                                          wsl_bridge::BridgeCommand command);

/// The bridge's tmux sessions in its order; 500 "invalid_bridge_response"
/// "任务桥返回了错误的会话列表。" for a reply of another kind.
Task<Result<std::vector<wsl_bridge::BridgeSession>, ApiError>> list_bridge_sessions(const AppState& state);

/// The bridge's entry named exactly `session`, or none.
Task<Result<std::optional<wsl_bridge::BridgeSession>, ApiError>> find_bridge_session(const AppState& state,
                                                                                     std::string session);

}  // namespace dz::api
