/*
 * Answers a phone's agent operations by asking the shared Codex app-server, the WSL bridge or the
 * task record, and turns each outcome into one reply or a prepared launch. run_agent_operation
 * picks one coroutine per request. The Codex ones take the history lock, ensure the app-server,
 * exchange JSON with it and map the answer, while the process tree goes over the bridge and needs
 * no lock. Listing and resume share the thread cache in the locked state: a listing refills it,
 * and a resume looks there before reading. Conversation and monitor requests share
 * read_task_thread, which returns text that is parsed after its lock has gone.
 */
#include "e2ee_peer/peer_agent.h"

#include <optional>
#include <string>
#include <utility>

#include "control/reply.h"
#include "e2ee_peer/peer_agent_replies.h"
#include "history/agent_history.h"
#include "history/codex_history_service.h"
#include "history/conversation_history.h"
#include "task_launch/task_launcher.h"
#include "wsl_bridge/bridge_client.h"

namespace dz {

using control::ControlEnvelope;
using history::AppServerError;

namespace {

using AppServerKind = AppServerError::Kind;

// These texts travel inside ordinary replies, not error replies: an empty listing or a fall back
// to terminal history still counts as an answered request.
constexpr std::string_view kNotCodexListing = "Claude Code、Kimi 和 Qwen 当前继续使用对应任务的完整终端历史。";
constexpr std::string_view kEmptyListing = "没有找到可继续的 Codex 历史会话。";
constexpr std::string_view kTerminalOnly = "这个 Agent 使用当前受管任务的终端历史，不提供伪造的结构化对话。";
constexpr std::string_view kNoMatchingThread = "尚未找到与这个受管任务匹配的 Codex 结构化会话，当前使用终端历史。";
constexpr std::string_view kAppServerDown = "Codex app-server 暂时不可用，当前使用终端历史。";
// Tells the phone where a status came from: the task record alone, or a question put to the
// app-server, even one that found no turn.
constexpr std::string_view kSourceManagedTask = "managed-task";
constexpr std::string_view kSourceAppServer = "codex-app-server";

// For listing and resume, whose errors name no task. Operations on a task use
// task_request_error_reply, which also carries the request and task ids.
AgentOperationResult error_reply(control::PeerErrorCode code) {
  return AgentOperationResult::reply(control::control_error_message(code));
}

// The lock of the history service, or Closed for a state without one (the
// service is part of every running daemon; only partial test states lack it).
Task<Result<history::CodexHistoryLock, AppServerError>> lock_history(const AppState& app) {
  if (!app.history) co_return fail(history::app_server_error(AppServerKind::Closed));
  co_return co_await app.history->lock();
}

// Takes the lock by reference, so the caller must keep it alive until the answer is in. Yields a
// JSON value, unlike the direct app_server_exchange call in read_task_thread, which keeps the
// answer as text.
Task<Result<json::Value, AppServerError>> ask(history::CodexHistoryLock& lock, const AppState& app,
                                              std::string method, json::Value params) {
  co_return co_await history::app_server_request(lock.state(), app.wsl_distro, std::move(method), std::move(params));
}

// The "thread" of a "thread/read" result; none when the result has none.
std::optional<json::Value> thread_of(const json::Value& result) {
  if (result.as_object() == nullptr) return std::nullopt;
  const json::Value* thread = history::member(result, "thread");
  if (thread == nullptr) return std::nullopt;
  return *thread;  // shares the tree, copies nothing
}

// ---- Listing and resume ----------------------------------------------------------

Task<AgentOperationResult> list_agent_history(const AppState& app, AgentOperationRequest::ListAgentHistory request) {
  // Answered before the lock is taken, so a phone browsing another provider neither waits for the
  // app-server nor causes it to be ensured.
  if (request.provider != AgentProvider::Codex) {
    control::AgentHistorySnapshot snapshot{request.provider, {}, false, std::string(kNotCodexListing)};
    co_return AgentOperationResult::reply(control::new_control_envelope(std::move(snapshot)));
  }
  // Clamps to 1..30: a limit of 0 asks for 1 thread, 12 stays 12, and 200 becomes 30.
  const std::uint32_t n = request.limit == 0 ? 1 : std::min<std::uint32_t>(request.limit, AGENT_HISTORY_PAGE_MAX);
  std::vector<AgentHistoryItem> items;
  bool has_more = false;
  {
    // The enclosing block ends the lock's life before the reply is built. Items and has_more are
    // declared outside it for that reason.
    auto lock = co_await lock_history(app);
    if (!lock) co_return error_reply(control::PeerErrorCode::AgentHistoryListUnavailable);
    auto ensured = co_await history::ensure_app_server(lock->state(), app.wsl_distro);
    if (!ensured) co_return error_reply(control::PeerErrorCode::AgentHistoryListUnavailable);
    json::Value params = history::thread_list_params(n);
    auto listed = co_await ask(*lock, app, "thread/list", std::move(params));
    if (!listed) co_return error_reply(control::PeerErrorCode::AgentHistoryListUnavailable);
    items = history::agent_history_from_thread_list(*listed);
    // More threads exist when the cursor is present, not null and not an empty string. So a
    // missing cursor, null or "" gives false, while "abc" gives true, as would a value that is not
    // a string.
    const json::Value* cursor = listed->as_object() ? history::member(*listed, "nextCursor") : nullptr;
    const std::string* cursor_text = cursor ? cursor->as_string() : nullptr;
    has_more = cursor != nullptr && !cursor->is_null() && !(cursor_text != nullptr && cursor_text->empty());
    // Exactly the listed threads can be resumed without another read.
    lock->state().thread_cache.clear();
    // Reached only after a successful listing, so a failed one leaves the previous cache in place.
    // If an id occurs twice, the later item wins.
    for (const AgentHistoryItem& item : items) lock->state().thread_cache.insert_or_assign(item.id, item);
  }
  // Must come before the next statement, which moves the items away.
  std::string message = items.empty() ? std::string(kEmptyListing) : std::string();
  control::AgentHistorySnapshot snapshot{AgentProvider::Codex, std::move(items), has_more, std::move(message)};
  co_return fit_agent_history_snapshot(std::move(snapshot));
}

// The thread to resume: from the last listing when it is there, else read.
Task<Result<AgentHistoryItem, AppServerError>> resume_item(const AppState& app, const std::string& thread_id) {
  auto lock = co_await lock_history(app);
  if (!lock) co_return std::move(lock).failure();
  history::CodexHistoryState& state = lock->state();
  // Cached threads count only for the distribution they were listed from. A hit returns a copy
  // without contacting the app-server at all.
  if (state.distribution == app.wsl_distro && !state.thread_cache.empty()) {
    auto hit = state.thread_cache.find(thread_id);
    if (hit != state.thread_cache.end()) co_return hit->second;
  }
  auto ensured = co_await history::ensure_app_server(state, app.wsl_distro);
  if (!ensured) co_return std::move(ensured).failure();
  // False asks for the thread without its turns: a resume needs only the item's data.
  // read_task_thread passes true.
  json::Value params = history::thread_read_params(thread_id, false);
  auto read = co_await ask(*lock, app, "thread/read", std::move(params));
  if (!read) co_return std::move(read).failure();
  std::optional<json::Value> thread = thread_of(*read);
  std::optional<AgentHistoryItem> item = thread ? history::agent_history_item_from_thread(*thread) : std::nullopt;
  // An answer about another thread is treated as not found and never cached: asking for "a" and
  // getting "b" ends here.
  if (!item || item->id != thread_id) co_return fail(history::app_server_error(AppServerKind::ThreadNotFound));
  // Copies the item before it is moved out below, so resuming the same thread again is served from
  // the cache until the next listing clears it.
  state.thread_cache.insert_or_assign(item->id, *item);
  co_return std::move(*item);
}

Task<AgentOperationResult> resume_agent_history(const AppState& app, AgentOperationRequest::ResumeAgentHistory request) {
  if (request.provider != AgentProvider::Codex) {
    co_return error_reply(control::PeerErrorCode::AgentHistoryNotSupported);
  }
  // The id is later joined into a command line, so it is validated before any lookup or launch
  // uses it.
  if (!history::validate_codex_thread_id(request.thread_id)) {
    co_return error_reply(control::PeerErrorCode::AgentHistoryItemUnavailable);
  }
  // The history lock is released here, before the launch lock is taken.
  auto item = co_await resume_item(app, request.thread_id);
  if (!item) co_return error_reply(control::PeerErrorCode::AgentHistoryItemUnavailable);
  TaskLaunchRequest launch;
  // The directory comes from the thread's own record, since the request supplies only the provider
  // and the id.
  launch.working_directory = std::move(item->cwd);
  launch.provider = AgentProvider::Codex;
  // For an id "abc" this gives "codex resume abc".
  launch.resume_command = std::string(kCodexResumePrefix) + request.thread_id;
  launch.open_on_start = false;
  // The launch is only prepared here. Its outcome is passed on unexamined as a ResumeLaunch, not
  // turned into a reply, so whoever receives it must handle it.
  auto prepared = co_await app.launcher->prepare_task_launch(std::move(launch));
  co_return AgentOperationResult{AgentOperationResult::ResumeLaunch{std::move(prepared)}};
}

// ---- The Codex thread of a managed task ----------------------------------------------

// What "thread/read" answered for a task's thread, still as text: the
// caller builds what it needs after the lock is gone.
struct TaskThreadRead {
  // The id that was asked for, not the one in the answer, so that is_task_thread can compare the
  // two.
  std::string thread_id;
  std::string cwd;  // the task's, normalised
  history::AppServerResult result;
};

// Whether a read thread (its trimmed id and normalised cwd) is the one
// asked for, in the task's directory.
bool is_task_thread(const TaskThreadRead& read, std::string_view thread_id, std::string_view cwd) {
  return thread_id == read.thread_id && history::same_working_directory(cwd, read.cwd);
}

// Finds the task's thread and reads it with its turns; none when no
// thread of the task's directory matches.
Task<Result<std::optional<TaskThreadRead>, AppServerError>> read_task_thread(const AppState& app,
                                                                              const ManagedTask& task) {
  using Found = std::optional<TaskThreadRead>;
  // Done before the lock is taken: a task whose directory cannot be normalised fails without
  // holding up other phones.
  std::optional<std::string> cwd = history::normalize_thread_cwd(task.spec.working_directory);
  if (!cwd) co_return fail(history::app_server_error(AppServerKind::InvalidWorkingDirectory));
  std::optional<std::string> known = codex_resume_thread_id(task);

  auto lock = co_await lock_history(app);
  if (!lock) co_return std::move(lock).failure();
  auto ensured = co_await history::ensure_app_server(lock->state(), app.wsl_distro);
  if (!ensured) co_return std::move(ensured).failure();
  std::string thread_id;
  // A task that already names its thread skips the listing. Otherwise the threads listed for its
  // directory are matched against its start time.
  if (known) {
    auto valid = history::validate_codex_thread_id(*known);
    if (!valid) co_return std::move(valid).failure();
    thread_id = std::move(*known);
  } else {
    json::Value params = history::task_thread_list_params(*cwd);
    auto listed = co_await ask(*lock, app, "thread/list", std::move(params));
    if (!listed) co_return std::move(listed).failure();
    // The task's creation time is cut from milliseconds to whole seconds for the match:
    // 1700000000999 becomes 1700000000.
    std::optional<AgentHistoryItem> match = history::match_task_thread(
        history::agent_history_from_thread_list(*listed), *cwd, task.created_at_ms / 1000);
    // An empty success, distinct from a failure: conversation_history answers it with
    // kNoMatchingThread, and a failure with kAppServerDown.
    if (!match) co_return Found();
    thread_id = std::move(match->id);
  }
  json::Value params = history::thread_read_params(thread_id, true);
  std::string method = "thread/read";
  // The same lock covers the listing and this read. The answer stays text, so parsing a long
  // thread does not keep other phones waiting.
  auto read = co_await history::app_server_exchange(lock->state(), app.wsl_distro, std::move(method), std::move(params));
  if (!read) co_return std::move(read).failure();
  co_return Found(TaskThreadRead{std::move(thread_id), std::move(*cwd), std::move(*read)});
}

Task<AgentOperationResult> conversation_history(const AppState& app, AgentOperationRequest::ConversationHistory request) {
  // The request is a by-value parameter held in the coroutine frame, so this reference stays valid
  // across the awaits below.
  const ManagedTask& task = request.task;
  if (task.spec.provider != AgentProvider::Codex) {
    co_return AgentOperationResult::reply(terminal_history_page(request.request_id, task.id, kTerminalOnly));
  }
  // Clamps to 1..80: 0 becomes 1 and 500 becomes 80.
  const std::size_t limit = request.limit == 0 ? 1 : std::min<std::size_t>(request.limit, CONVERSATION_PAGE_MAX);
  auto read = co_await read_task_thread(app, task);
  // Any failure of the read ends here, an unusable directory or thread id included, and the phone
  // still gets a terminal history page instead of an error.
  if (!read) co_return AgentOperationResult::reply(terminal_history_page(request.request_id, task.id, kAppServerDown));
  // Only the page's records are built from the (possibly megabytes long)
  // thread; the rest is passed over as text.
  std::optional<history::ThreadReadPage> paged;
  // The outer result is known to hold a value, so this tests the inner optional. Paged can be set
  // only when a thread was read, which is why the double dereference below is reached only with
  // one present.
  if (*read) paged = history::conversation_page_from_read_result((*read)->result.json(), request.before, limit);
  if (!paged || !is_task_thread(**read, paged->page.thread_id, paged->cwd)) {
    co_return AgentOperationResult::reply(terminal_history_page(request.request_id, task.id, kNoMatchingThread));
  }
  history::CodexHistoryPage& page = paged->page;
  control::ConversationHistoryPage out;
  out.request_id = request.request_id;
  out.task_id = task.id;
  out.source = std::string(kSourceAppServer);
  out.thread_id = std::move(page.thread_id);
  out.items = std::move(page.items);
  out.has_more = page.has_more;
  out.next_before = page.next_before;
  co_return fit_conversation_page(std::move(out));
}

Task<AgentOperationResult> task_monitor_status(const AppState& app, AgentOperationRequest::TaskMonitorStatus request) {
  const ManagedTask& task = request.task;
  // Sent with each status reply beside the state, so a phone can tell an idle conversation in a
  // live task from one whose task is not running.
  const bool running =
      task.status == TaskStatus::Starting || task.status == TaskStatus::Running || task.status == TaskStatus::Stopping;
  auto answer = [&](std::string_view state, std::string_view revision, std::string_view source) {
    return AgentOperationResult::reply(
        task_monitor_status_reply(request.request_id, task.id, running, state, revision, source));
  };
  // Finished tasks are settled from the record alone, whatever their provider, without taking the
  // history lock.
  if (task.status == TaskStatus::Stopped) co_return answer("completed", "", kSourceManagedTask);
  if (task.status == TaskStatus::Failed) co_return answer("failed", "", kSourceManagedTask);
  if (task.spec.provider != AgentProvider::Codex) co_return answer("idle", "", kSourceManagedTask);
  auto read = co_await read_task_thread(app, task);
  // Unlike conversation_history, a failed read is reported as an error, because there is no other
  // source for the turn state.
  if (!read) {
    co_return AgentOperationResult::reply(task_request_error_reply(
        request.request_id, task.id, control::PeerErrorCode::TaskMonitorStatusUnavailable));
  }
  std::optional<history::CodexThreadHistory> conversation;
  if (*read) {
    // The text is parsed here, with the lock already released. A parse failure, a missing thread
    // or a thread of another id or directory leaves no conversation, which ends as "idle".
    auto result = (*read)->result.value();
    std::optional<json::Value> thread = result ? thread_of(*result) : std::nullopt;
    if (thread) conversation = history::conversation_from_thread(*thread);
    if (conversation && !is_task_thread(**read, conversation->thread_id, conversation->cwd)) conversation.reset();
  }
  std::optional<history::ConversationTurnState> turn;
  if (conversation) turn = history::conversation_turn_state(*conversation);
  if (!turn) co_return answer("idle", "", kSourceAppServer);
  co_return answer(turn->state, turn->revision, kSourceAppServer);
}

// ---- Process tree ------------------------------------------------------------------------

Task<AgentOperationResult> managed_process_tree(const AppState& app, AgentOperationRequest::ManagedProcessTree request) {
  const ManagedTask& task = request.task;
  auto task_error = [&](control::PeerErrorCode code) {
    return AgentOperationResult::reply(task_request_error_reply(request.request_id, task.id, code));
  };
  if (!app.bridge) co_return task_error(control::PeerErrorCode::ProcessTreeNoBridge);
  wsl_bridge::BridgeCommand ask_tree = wsl_bridge::command::ManagedProcessTree{task.spec.session, request.limit};
  auto answer = co_await wsl_bridge::send_bridge_request(app.bridge, std::move(ask_tree));
  if (!answer) {
    if (answer.error().kind == wsl_bridge::BridgeError::Kind::Rejected) {
      // What a bridge without this command answers.
      co_return task_error(control::PeerErrorCode::ProcessTreeUnsupported);
    }
    co_return task_error(control::PeerErrorCode::ProcessTreeUnavailable);
  }
  // The pointer refers into the answer, which must outlive it. The reply has to be of the expected
  // kind and name the task's own session, or processes of another session could be shown under
  // this task.
  auto* tree = std::get_if<wsl_bridge::payload::ManagedProcesses>(&*answer);
  if (tree == nullptr || tree->session != task.spec.session) {
    co_return task_error(control::PeerErrorCode::ProcessTreeInvalidResponse);
  }
  control::ManagedProcessSnapshot snapshot;
  snapshot.request_id = request.request_id;
  snapshot.task_id = task.id;
  snapshot.source = "managed-process-tree";
  // Moves only the process list out of the answer, so the limited flag can still be read below.
  snapshot.processes = process_snapshot_items(task, std::move(tree->processes));
  snapshot.limited = tree->limited;
  snapshot.message = std::string(tree->limited ? kProcessTreeLimitedMessage : kProcessTreeFullMessage);
  co_return fit_process_snapshot(std::move(snapshot));
}

}  // namespace

Task<AgentOperationResult> run_agent_operation(const AppState& app, AgentOperationRequest request) {
  using R = AgentOperationRequest;
  // The case numbers follow the order of the variant's alternatives. Reordering them without
  // changing this switch makes std::get throw, and so does adding one at the end, which would land
  // in the default branch. The app state is passed by reference and must outlive the operation.
  switch (request.value.index()) {
    case 0: co_return co_await conversation_history(app, std::move(std::get<R::ConversationHistory>(request.value)));
    case 1: co_return co_await list_agent_history(app, std::move(std::get<R::ListAgentHistory>(request.value)));
    case 2: co_return co_await resume_agent_history(app, std::move(std::get<R::ResumeAgentHistory>(request.value)));
    case 3: co_return co_await task_monitor_status(app, std::move(std::get<R::TaskMonitorStatus>(request.value)));
    default: co_return co_await managed_process_tree(app, std::move(std::get<R::ManagedProcessTree>(request.value)));
  }
}

}  // namespace dz
