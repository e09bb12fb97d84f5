// TaskLauncher: turns a request to run an agent in a folder into a started
// managed task, from every door (phone launches, the local API).
//
// prepare_task_launch validates the request, takes the launch lock, picks a
// tmux session name that no unfinished task and no bridge session uses,
// applies the computer's Codex permission policy and checks the resulting
// TaskSpec; commit_task_launch creates the task and then releases the lock.
// So two launches never pick the same name. The lock is the task manager's,
// which also decides under it whether a finished task may still be stopped.
//
// A cheap handle: copies share the policy, the session cache and the lock.
// Thread rule: any coroutine may call any member at any time; launches are
// serialised by the lock.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "control/enums.h"
#include "control/task_error.h"
#include "control/task_records.h"
#include "platform/async_mutex.h"
#include "platform/result.h"
#include "platform/task.h"
#include "tasks/task_manager.h"

namespace dz::wsl_bridge {
class BridgeClient;
}

namespace dz {

/// A bridge session list at most this old stands in for asking the bridge.
inline constexpr std::chrono::milliseconds kSessionCacheMaxAge{2000};
inline constexpr std::size_t kDisplayNameMaxChars = 80;
inline constexpr std::size_t kDisplayNameMaxBytes = 240;

/// The display-name rules of every door, for a name given as is (not
/// trimmed): at least one character that is not white space, at most 80
/// characters and 240 bytes of UTF-8, no control character and no
/// bidirectional override or isolate.
bool is_valid_display_name(std::string_view name);

/// The bridge's session names as the reconciliation loop last saw them.
struct SessionNameCache {
  std::set<std::string> names;
  std::optional<std::chrono::steady_clock::time_point> refreshed_at;
};

struct TaskLaunchRequest {
  std::string working_directory;  // the Linux folder to run in
  AgentProvider provider = AgentProvider::Codex;
  std::optional<std::string> display_name;    // becomes the project name
  std::optional<std::string> resume_command;  // run instead of a new conversation
  bool open_on_start = false;
};

struct TaskLaunchError {
  enum class Kind {
    Task,
    InvalidProjectFolder,
    InvalidResumeCommand,
    InvalidSessionName,
    WslBridgeUnavailable,
    InvalidBridgeResponse,
    SessionNameExhausted,
  };
  Kind kind = Kind::Task;
  TaskError task;  // Kind::Task only

  static TaskLaunchError of(Kind k) { return {k, {}}; }
  static TaskLaunchError from(TaskError e) { return {Kind::Task, std::move(e)}; }

  /// The code every door reports: "task_not_found", "duplicate_session",
  /// "task_runtime_failed", "task_persistence_failed" for Task by its
  /// variant, then "invalid_project_folder", "invalid_resume_command",
  /// "invalid_session_name", "wsl_bridge_unavailable",
  /// "invalid_bridge_response", "session_name_exhausted".
  std::string_view code() const;
  ErrorCategory category() const;
  std::string display() const;
  std::string debug() const;
  /// The Chinese text the user is shown, the same from every door. A task
  /// failure (Kind::Task) gets the general "task did not start" hint here;
  /// the desktop's own door shows the failure's display text instead, while
  /// a phone never sees it (it may name desktop paths).
  std::string_view user_message() const;

  friend bool operator==(const TaskLaunchError&, const TaskLaunchError&) = default;
};

/// A checked launch that holds the launch lock; dropping it without
/// committing releases the lock.
struct PreparedTaskLaunch {
  TaskSpec spec;
  bool open_on_start = false;
  AsyncMutexGuard launch_guard;
};

class TaskLauncher {
 public:
  /// `bridge` may be null (no task bridge attached).
  TaskLauncher(TaskManager manager, CodexPermissionMode policy, std::shared_ptr<wsl_bridge::BridgeClient> bridge);

  /// Validates, locks, names and checks; see the file comment. Failures of
  /// the request itself come before the lock is taken.
  Task<Result<PreparedTaskLaunch, TaskLaunchError>> prepare_task_launch(TaskLaunchRequest request);
  /// start_managed_task with the prepared spec, then releases the lock.
  Task<Result<StartedTask, TaskLaunchError>> commit_task_launch(PreparedTaskLaunch prepared);

  Task<CodexPermissionMode> current_codex_permission_mode();
  /// The local API's policy route.
  Task<void> set_codex_permission_mode(CodexPermissionMode mode);

  /// The reconciliation loop's refresh after each successful list_sessions.
  Task<void> replace_session_cache(std::set<std::string> names,
                                   std::chrono::steady_clock::time_point refreshed_at);

  const TaskManager& manager() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace dz
