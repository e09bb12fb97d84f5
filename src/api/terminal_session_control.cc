/*
 * Answers the three POST requests that act on a managed task's terminal. Each handler reads the
 * body, resolves the optional session name to a managed task, then addresses the bridge or the
 * task manager with that task's own name or id, leaving at the first failure with an error
 * response. Resize and kill first ask whether the bridge lists the session; detach sends its
 * command straight away. Tables of member pointers tie JSON keys to struct fields, for reading the
 * bodies and for writing the answers.
 */
#include "api/terminal_session_control.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "api/api_error.h"
#include "api/json_body.h"
#include "api/record_answer.h"
#include "api/terminal_session.h"
#include "control/record_fields.h"
#include "tasks/task_manager.h"

namespace dz::api {

namespace {

using control::fields::null_when_absent;
using control::fields::req;

// No key is required, but the array form carries every field; unknown keys
// are skipped.
constexpr auto kResizeRequest = std::tuple{
    null_when_absent("session", &ResizeRequest::session),
    null_when_absent("cols", &ResizeRequest::cols),
    null_when_absent("rows", &ResizeRequest::rows),
};
constexpr auto kSessionRequest = std::tuple{null_when_absent("session", &SessionRequest::session)};

// Brings a requested size into low..high, or takes the fallback when none was sent. The fallback
// itself is not clamped, so it must already lie in range, and both bounds must fit 16 bits for the
// cast to keep the value. For columns: absent gives 100, 10 gives 40, 500 gives 240.
std::uint16_t bounded(const std::optional<std::int64_t>& wanted, std::int64_t fallback, std::int64_t low,
                      std::int64_t high) {
  return static_cast<std::uint16_t>(wanted ? std::clamp(*wanted, low, high) : fallback);
}

// The answers, keys in ascending byte order as the desktop client has always
// received them; each table lists them in that order.
struct ResizeAnswer {
  std::uint16_t cols = 0;
  bool ok = true;
  std::uint16_t rows = 0;
};
constexpr auto kResizeAnswer = std::tuple{
    req("cols", &ResizeAnswer::cols),
    req("ok", &ResizeAnswer::ok),
    req("rows", &ResizeAnswer::rows),
};

struct DetachAnswer {
  std::uint64_t detached_clients = 0;
  bool ok = true;
  std::string session;
};
constexpr auto kDetachAnswer = std::tuple{
    req("detachedClients", &DetachAnswer::detached_clients),
    req("ok", &DetachAnswer::ok),
    req("session", &DetachAnswer::session),
};

// A kill that found no tmux session is still a success: ok stays true and killed is false.
// Failures leave the handler as error responses and never reach this record.
struct KillAnswer {
  bool killed = false;
  bool ok = true;
  std::string session;
};
constexpr auto kKillAnswer = std::tuple{
    req("killed", &KillAnswer::killed),
    req("ok", &KillAnswer::ok),
    req("session", &KillAnswer::session),
};

}  // namespace

TaskStateWait kill_state_wait() {
  TaskStateWait wait;
  wait.timeout_message = "任务结束确认超时。";
  wait.missing_message = "没有找到这个运行任务。";
  return wait;
}

// Sizes are read as 64-bit integers and not checked against the limits here; resize_handler clamps
// them, so cols 1000 is a readable body and becomes 240.
json::ReadResult<ResizeRequest> read_resize_request(json::Reader& r) {
  return control::fields::read_record_of<ResizeRequest>(r, kResizeRequest, {.name = "ResizeRequest"});
}

json::ReadResult<SessionRequest> read_session_request(json::Reader& r) {
  return control::fields::read_record_of<SessionRequest>(r, kSessionRequest, {.name = "SessionRequest"});
}

Result<SessionRequest, HttpResponse> extract_session_request(const HttpRequest& request) {
  return read_json_body<SessionRequest>(request, read_session_request);
}

Task<HttpResponse> resize_handler(const AppState& state, HttpRequest request) {
  auto body = read_json_body<ResizeRequest>(request, read_resize_request);
  if (!body) co_return std::move(body).error();
  auto task = co_await resolve_managed_session(state, body->session);
  if (!task) co_return api_error_response(task.error());
  const std::uint16_t cols = bounded(body->cols, kDefaultTerminalCols, kMinTerminalCols, kMaxTerminalCols);
  const std::uint16_t rows = bounded(body->rows, kDefaultTerminalRows, kMinTerminalRows, kMaxTerminalRows);
  auto listed = co_await find_bridge_session(state, task->spec.session);
  if (!listed) co_return api_error_response(listed.error());
  // Without a listed session no command is sent, yet the answer below still reports the bounded
  // sizes with ok true.
  if (*listed) {
    wsl_bridge::BridgeCommand resize = wsl_bridge::command::Resize{task->spec.session, cols, rows};
    auto resized = co_await terminal_bridge_request(state, std::move(resize));
    if (!resized) co_return api_error_response(resized.error());
  }
  co_return record_answer(ResizeAnswer{.cols = cols, .rows = rows}, kResizeAnswer);
}

Task<HttpResponse> detach_session_handler(const AppState& state, HttpRequest request) {
  auto body = extract_session_request(request);
  if (!body) co_return std::move(body).error();
  auto task = co_await resolve_managed_session(state, body->session);
  if (!task) co_return api_error_response(task.error());
  wsl_bridge::BridgeCommand detach = wsl_bridge::command::Detach{task->spec.session};
  auto reply = co_await terminal_bridge_request(state, std::move(detach));
  if (!reply) co_return api_error_response(reply.error());
  // The pointer refers into reply, which has to stay alive until the client count has been copied
  // into the answer.
  const auto* detached = std::get_if<wsl_bridge::payload::Detached>(&*reply);
  if (!detached) co_return api_error_response(invalid_bridge_response_error("任务桥返回了错误的终端分离结果。"));
  co_return record_answer(DetachAnswer{.detached_clients = detached->clients, .session = task->spec.session},
                          kDetachAnswer);
}

Task<HttpResponse> kill_session_handler(const AppState& state, HttpRequest request) {
  auto body = extract_session_request(request);
  if (!body) co_return std::move(body).error();
  auto task = co_await resolve_managed_session(state, body->session);
  if (!task) co_return api_error_response(task.error());
  auto listed = co_await find_bridge_session(state, task->spec.session);
  if (!listed) co_return api_error_response(listed.error());
  // No tmux session: nothing to kill, and the stored status is left to
  // reconciliation rather than changed here.
  if (!*listed) co_return record_answer(KillAnswer{.killed = false, .session = task->spec.session}, kKillAnswer);
  auto command = co_await state.tasks->stop_managed_task(task->id);
  if (!command) co_return api_error_response(task_error_to_api_error(command.error()));
  // A successful stop command is not yet the end of the task. Only the stored status reaching
  // Stopped lets the handler answer killed true; a failed wait is returned as an error even though
  // the stop was already requested.
  auto stopped =
      co_await await_task_state(state, task->id, TaskStatus::Stopped, kKillConfirmTimeout, kill_state_wait());
  if (!stopped) co_return api_error_response(stopped.error());
  co_return record_answer(KillAnswer{.killed = true, .session = task->spec.session}, kKillAnswer);
}

}  // namespace dz::api
