/*
 * Turns a launch request into a started task in two steps. prepare_task_launch checks the request,
 * takes the manager's launch lock, gathers the session names in use from the store and the bridge,
 * and builds a TaskSpec; commit_task_launch hands that spec to the manager. The lock travels
 * between them inside PreparedTaskLaunch, so a chosen name cannot be picked by a second launch in
 * the meantime. The permission policy and the session name cache live in shared state and can be
 * replaced between launches.
 */
#include "task_launch/task_launcher.h"

#include <cstdint>
#include <utility>

#include "agent_commands/agent_launch_command.h"
#include "agent_commands/project_directory.h"
#include "agent_commands/resume_command.h"
#include "control/unicode_text.h"
#include "task_launch/session_naming.h"
#include "wsl_bridge/bridge_client.h"

namespace dz {

namespace bridge = wsl_bridge;

// Held through a shared pointer by the launcher. The policy and the cache sit in AsyncShared
// because they can be replaced while launches are running.
struct TaskLauncher::State {
  State(TaskManager m, CodexPermissionMode policy, std::shared_ptr<bridge::BridgeClient> b)
      : manager(std::move(m)), codex_permission_mode(policy), bridge(std::move(b)) {}

  TaskManager manager;
  AsyncShared<CodexPermissionMode> codex_permission_mode;
  AsyncShared<SessionNameCache> session_cache;
  // May be null, in which case only the store and a fresh cache supply the names in use.
  std::shared_ptr<bridge::BridgeClient> bridge;
};

// ---- Errors ------------------------------------------------------------------

std::string_view TaskLaunchError::code() const {
  switch (kind) {
    case Kind::Task: return task.code();
    case Kind::InvalidProjectFolder: return "invalid_project_folder";
    case Kind::InvalidResumeCommand: return "invalid_resume_command";
    case Kind::InvalidSessionName: return "invalid_session_name";
    case Kind::WslBridgeUnavailable: return "wsl_bridge_unavailable";
    case Kind::InvalidBridgeResponse: return "invalid_bridge_response";
    case Kind::SessionNameExhausted: return "session_name_exhausted";
  }
  return {};
}

ErrorCategory TaskLaunchError::category() const {
  switch (kind) {
    case Kind::Task: return task.category();
    case Kind::InvalidProjectFolder:
    case Kind::InvalidResumeCommand:
    case Kind::InvalidSessionName: return ErrorCategory::Invalid;
    case Kind::WslBridgeUnavailable:
    // Grouped with the unreachable bridge and not with invalid input: the same request can succeed
    // once a session name becomes free.
    case Kind::SessionNameExhausted: return ErrorCategory::Unavailable;
    case Kind::InvalidBridgeResponse: return ErrorCategory::Internal;
  }
  return ErrorCategory::Internal;
}

std::string TaskLaunchError::display() const {
  switch (kind) {
    case Kind::Task: return task.display();
    case Kind::InvalidProjectFolder: return "invalid project folder";
    case Kind::InvalidResumeCommand: return "invalid resume command";
    case Kind::InvalidSessionName: return "invalid session name";
    case Kind::WslBridgeUnavailable: return "the WSL task bridge is unavailable";
    case Kind::InvalidBridgeResponse: return "the task bridge returned an invalid session list";
    case Kind::SessionNameExhausted: return "every candidate session name is taken";
  }
  return {};
}

// Text for the person using the app. Unlike display, it gives one fixed sentence for every Task
// error, so the wrapped error's details do not show up here.
std::string_view TaskLaunchError::user_message() const {
  switch (kind) {
    case Kind::Task: return "任务没有启动，请检查电脑端 Agent 和项目目录。";
    case Kind::InvalidProjectFolder: return "项目目录不是有效的绝对路径。";
    case Kind::InvalidResumeCommand: return "这条历史恢复命令不受支持。";
    case Kind::InvalidSessionName: return "会话名称应为 1 至 80 个可见字符，不能包含换行或控制字符。";
    case Kind::WslBridgeUnavailable: return "本机任务运行时暂时不可用，请在电脑端检查 Agent 设置。";
    case Kind::InvalidBridgeResponse: return "本机任务运行时返回了无效状态。";
    case Kind::SessionNameExhausted: return "同一项目已经存在过多运行任务。";
  }
  return {};
}

std::string TaskLaunchError::debug() const {
  switch (kind) {
    case Kind::Task: return "Task(" + task.debug() + ")";
    case Kind::InvalidProjectFolder: return "InvalidProjectFolder";
    case Kind::InvalidResumeCommand: return "InvalidResumeCommand";
    case Kind::InvalidSessionName: return "InvalidSessionName";
    case Kind::WslBridgeUnavailable: return "WslBridgeUnavailable";
    case Kind::InvalidBridgeResponse: return "InvalidBridgeResponse";
    case Kind::SessionNameExhausted: return "SessionNameExhausted";
  }
  return {};
}

// ---- Request checks ----------------------------------------------------------

namespace {

// Length, UTF-8 and character rules of a display name (blank is the
// callers' concern).
bool display_name_characters_allowed(std::string_view name) {
  // Checked first, so an oversized name is refused without decoding it.
  if (name.size() > kDisplayNameMaxBytes) return false;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < name.size();) {
    const Utf8Step step = next_utf8(name, i);
    // The negative code point of an ill-formed sequence is tested before the forbidden-character
    // check, which therefore sees only decoded characters. The count rises within the test, so a
    // name of exactly kDisplayNameMaxChars characters passes.
    if (step.cp < 0 || is_forbidden_in_shown_name(step.cp) || ++chars > kDisplayNameMaxChars) return false;
    i += step.len;
  }
  return true;
}

// The trimmed display name; none when absent or blank; an error when it is
// too long, not UTF-8 or holds a forbidden character.
Result<std::optional<std::string>, TaskLaunchError> checked_display_name(const std::optional<std::string>& given) {
  if (!given) return std::optional<std::string>();
  // Trimming comes before the limits, so surrounding white space does not count towards them and
  // is not stored.
  std::string_view name = trim_unicode_white_space(*given);
  if (name.empty()) return std::optional<std::string>();
  if (!display_name_characters_allowed(name)) {
    return fail(TaskLaunchError::of(TaskLaunchError::Kind::InvalidSessionName));
  }
  return std::optional<std::string>(std::string(name));
}

// Sessions the bridge reports, or the fresh cache in their place.
Task<Result<void, TaskLaunchError>> add_bridge_sessions(TaskLauncher::State& st, std::set<std::string>& taken) {
  SessionNameCache cache = co_await st.session_cache.get();
  // A cache without a refresh time is never used, and an age equal to the limit still counts as
  // fresh. A fresh cache replaces the request even if it is empty, so sessions opened since the
  // refresh are not seen.
  if (cache.refreshed_at && std::chrono::steady_clock::now() - *cache.refreshed_at <= kSessionCacheMaxAge) {
    // Moves the names out of the local cache object; names already in `taken` stay as they are.
    taken.merge(cache.names);
    co_return Result<void, TaskLaunchError>{};
  }
  if (!st.bridge) co_return Result<void, TaskLaunchError>{};
  bridge::BridgeCommand list = bridge::command::ListSessions{};
  auto reply = co_await bridge::send_bridge_request(st.bridge, std::move(list));
  // A bridge that is set but does not answer fails the launch. Going on without its sessions could
  // yield a name that is already in use there.
  if (!reply) co_return fail(TaskLaunchError::of(TaskLaunchError::Kind::WslBridgeUnavailable));
  const auto* sessions = std::get_if<bridge::payload::Sessions>(&*reply);
  // The request succeeded but the reply holds some other payload, which is reported apart from an
  // unreachable bridge.
  if (!sessions) co_return fail(TaskLaunchError::of(TaskLaunchError::Kind::InvalidBridgeResponse));
  // The names serve this launch only; the cache is not refreshed from the reply.
  for (const bridge::BridgeSession& s : sessions->sessions) taken.insert(s.session);
  co_return Result<void, TaskLaunchError>{};
}

}  // namespace

// Judges the name exactly as given, so surrounding white space counts towards the limits, and a
// blank name is invalid. checked_display_name instead trims first and takes blank as "no name
// given".
bool is_valid_display_name(std::string_view name) {
  return !trim_unicode_white_space(name).empty() && display_name_characters_allowed(name);
}

// ---- Launcher ------------------------------------------------------------------

TaskLauncher::TaskLauncher(TaskManager manager, CodexPermissionMode policy,
                           std::shared_ptr<bridge::BridgeClient> bridge)
    : state_(std::make_shared<State>(std::move(manager), policy, std::move(bridge))) {}

const TaskManager& TaskLauncher::manager() const { return state_->manager; }

Task<CodexPermissionMode> TaskLauncher::current_codex_permission_mode() {
  co_return co_await state_->codex_permission_mode.get();
}

Task<void> TaskLauncher::set_codex_permission_mode(CodexPermissionMode mode) {
  co_await state_->codex_permission_mode.set(mode);
}

// Names and time are stored as one value, so a reader does not pair new names with an old time.
// The age is measured from `refreshed_at`, which should therefore be the moment the list was
// obtained.
Task<void> TaskLauncher::replace_session_cache(std::set<std::string> names,
                                               std::chrono::steady_clock::time_point refreshed_at) {
  SessionNameCache cache;
  cache.names = std::move(names);
  cache.refreshed_at = refreshed_at;
  co_await state_->session_cache.set(std::move(cache));
}

// Checks that need only the request come before the lock, so a bad request does not wait behind
// another launch. Everything that determines the session name happens after it. On each failure
// after that point the local guard goes away with the coroutine, and the next launch can proceed.
Task<Result<PreparedTaskLaunch, TaskLaunchError>> TaskLauncher::prepare_task_launch(TaskLaunchRequest request) {
  using Kind = TaskLaunchError::Kind;
  // A plain reference, so the shared state must stay alive across every suspension below.
  State& st = *state_;
  if (!is_linux_path(request.working_directory)) co_return fail(TaskLaunchError::of(Kind::InvalidProjectFolder));

  std::optional<std::string> resume;
  if (request.resume_command) {
    auto parsed = parse_resume_command(request.provider, *request.resume_command);
    if (!parsed) co_return fail(TaskLaunchError::of(Kind::InvalidResumeCommand));
    // The parser's display form is kept, not the text the client sent.
    resume = std::move(parsed->display);
  }

  auto display_name = checked_display_name(request.display_name);
  if (!display_name) co_return std::move(display_name).failure();

  // Held from here until the task exists (commit) or the launch is dropped.
  AsyncMutexGuard guard = co_await st.manager.launch_lock()->lock();

  // Must be read under the lock: a list taken earlier could miss a task that the previous launch
  // was just creating, and both would choose the same name.
  auto tasks = co_await st.manager.store()->list_tasks();
  if (!tasks) co_return fail(TaskLaunchError::from(std::move(tasks).error()));
  std::set<std::string> taken;
  for (const ManagedTask& t : *tasks) {
    // Finished tasks do not block their names, so a project can get its plain name back once its
    // earlier task has ended.
    if (is_active(t.status)) taken.insert(t.spec.session);
  }
  auto bridged = co_await add_bridge_sessions(st, taken);
  if (!bridged) co_return std::move(bridged).failure();

  std::optional<std::string> session = choose_session_name(request.provider, request.working_directory, taken);
  if (!session) co_return fail(TaskLaunchError::of(Kind::SessionNameExhausted));

  const CodexPermissionMode policy = co_await st.codex_permission_mode.get();

  TaskSpec spec;
  spec.session = std::move(*session);
  spec.provider = request.provider;
  // The fallback reads request.working_directory, so this has to come before the move into the
  // spec below.
  spec.project_name = display_name->has_value() ? std::move(**display_name)
                                                : default_project_name(request.working_directory);
  spec.working_directory = std::move(request.working_directory);
  spec.resume_command = std::move(resume);
  // FullAccess needs both a Codex task and a FullAccess policy. Another provider under that policy
  // gets Inherit, and so does Codex under any other policy. The value is fixed in the spec here,
  // so a later policy change does not affect this launch.
  spec.codex_permission_mode = request.provider == AgentProvider::Codex && policy == CodexPermissionMode::FullAccess
                                   ? CodexPermissionMode::FullAccess
                                   : CodexPermissionMode::Inherit;
  // A trial build whose command is discarded; only whether it can be built matters. A spec that
  // cannot be turned into a command is refused before any task exists.
  if (!build_agent_launch_command(spec)) co_return fail(TaskLaunchError::of(Kind::InvalidResumeCommand));

  PreparedTaskLaunch prepared;
  prepared.spec = std::move(spec);
  prepared.open_on_start = request.open_on_start;
  // Handing over the guard keeps the lock held after this coroutine ends. Until the prepared
  // launch is committed or destroyed, other launches wait, so callers should not hold on to it.
  prepared.launch_guard = std::move(guard);
  co_return prepared;
}

// Takes the prepared launch by value, so the guard stays alive in this coroutine while the manager
// starts the task.
Task<Result<StartedTask, TaskLaunchError>> TaskLauncher::commit_task_launch(PreparedTaskLaunch prepared) {
  auto started = co_await state_->manager.start_managed_task(std::move(prepared.spec), prepared.open_on_start);
  // Released only once the start has returned, whether it succeeded or not. Any earlier, another
  // launch could list the tasks before this one is stored and choose the same session name.
  prepared.launch_guard.release();
  if (!started) co_return fail(TaskLaunchError::from(std::move(started).error()));
  co_return std::move(*started);
}

}  // namespace dz
