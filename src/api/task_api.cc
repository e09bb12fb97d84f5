#include "api/task_api.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "agent_commands/project_directory.h"
#include "api/api_records.h"
#include "api/json_body.h"
#include "api/record_answer.h"
#include "api/state_route.h"
#include "control/record_fields.h"
#include "events/event_bus.h"
#include "platform/clock.h"
#include "platform/deadline.h"
#include "platform/spawn_end.h"
#include "platform/use_tuple.h"
#include "task_launch/task_launcher.h"

namespace dz::api {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kNoSuchTask = "没有找到这个运行任务。";

// ---- Request bodies ------------------------------------------------------------

namespace fields = control::fields;
using fields::null_when_absent;
using fields::opt;
using fields::req;

// Keys in array-form order. Only "cwd" is required; the array form may end
// after it.
constexpr auto kStartTaskRequest = std::tuple{
    req("cwd", &StartTaskRequest::cwd),
    null_when_absent("mode", &StartTaskRequest::mode),
    opt("provider", &StartTaskRequest::provider),
    null_when_absent("sessionName", &StartTaskRequest::session_name),
    null_when_absent("resumeCommand", &StartTaskRequest::resume_command),
    opt("openOnStart", &StartTaskRequest::open_on_start),
};
constexpr auto kTaskControlRequest = std::tuple{
    null_when_absent("taskId", &TaskControlRequest::task_id),
    null_when_absent("session", &TaskControlRequest::session),
};

// Request bodies refuse keys they do not know.
json::RecordOptions request_options(std::string_view name, std::size_t min_array_len) {
  json::RecordOptions options;
  options.unknown = json::UnknownKeys::Refuse;
  options.min_array_len = min_array_len;
  options.name = name;
  return options;
}

// ---- Checks ----------------------------------------------------------------------

// Without a mode anything goes; "new" must come without a resume command
// and "resume" with one; any other text (other letter case included) fails.
bool mode_fits(const std::optional<std::string>& mode, const std::optional<std::string>& resume_command) {
  if (!mode) return true;
  if (*mode == "new") return !resume_command;
  if (*mode == "resume") return resume_command.has_value();
  return false;
}

// ---- Waiting under a deadline ----------------------------------------------------

// Runs `work` as a coroutine of its own and waits for it until `deadline`;
// nullopt when the deadline comes first. Store reads run on the blocking pool
// and cannot be cancelled, so a late one finishes detached and its result is
// dropped (with_deadline would wait for the read it gave up on to end); the
// shared state keeps what it touches alive. The waiter, the
// work and its completion all run on one strand, so the state needs no lock
// whatever executor the caller runs on.
template <class T>
Task<std::optional<T>> wait_on_strand(Task<T> work, Clock::time_point deadline) {
  struct Shared {
    explicit Shared(Executor ex) : timer(std::move(ex)) {}
    asio::steady_timer timer;
    std::optional<T> result;
    bool done = false;
  };
  Executor strand = co_await asio::this_coro::executor;
  auto shared = std::make_shared<Shared>(strand);
  shared->timer.expires_at(deadline);
  auto finished = [shared](std::exception_ptr error, T value) {
    if (!error) shared->result.emplace(std::move(value));
    shared->done = true;
    shared->timer.cancel();
  };
  asio::co_spawn(strand, std::move(work), std::move(finished));
  while (!shared->done && Clock::now() < deadline) {
    co_await shared->timer.async_wait(use_tuple);
  }
  co_return std::move(shared->result);
}

template <class T>
Task<std::optional<T>> await_until(Task<T> work, Clock::time_point deadline) {
  Executor strand = asio::make_strand(co_await asio::this_coro::executor);
  Task<std::optional<T>> waiting = wait_on_strand(std::move(work), deadline);
  co_return co_await asio::co_spawn(strand, std::move(waiting), asio::use_awaitable);
}

Task<void> sleep_until(Clock::time_point when) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(when);
  co_await timer.async_wait(use_tuple);
}

// ---- Responses -------------------------------------------------------------------

HttpResponse with_status(HttpResponse response, unsigned status) {
  response.status = status;
  return response;
}

// The admin session routes answer with their keys in ascending byte order,
// as the desktop client has always received them; each table lists them in
// that order.
struct AdminStartAnswer {
  std::string command_id;
  std::string cwd;
  std::string mode;
  bool ok = true;
  AgentProvider provider = AgentProvider::Codex;
  std::optional<std::string> resume_command;
  bool running = true;
  bool runtime_confirmed = true;
  std::int64_t server_time_ms = 0;
  std::string session;
};
constexpr auto kAdminStartAnswer = std::tuple{
    req("commandId", &AdminStartAnswer::command_id),
    req("cwd", &AdminStartAnswer::cwd),
    req("mode", &AdminStartAnswer::mode),
    req("ok", &AdminStartAnswer::ok),
    req("provider", &AdminStartAnswer::provider),
    null_when_absent("resumeCommand", &AdminStartAnswer::resume_command),
    req("running", &AdminStartAnswer::running),
    req("runtimeConfirmed", &AdminStartAnswer::runtime_confirmed),
    req("serverTimeMs", &AdminStartAnswer::server_time_ms),
    req("session", &AdminStartAnswer::session),
};

struct AdminStopAnswer {
  std::string command_id;
  bool kill = true;
  std::string message = "电脑任务已结束。";
  bool ok = true;
  std::string session;
};
constexpr auto kAdminStopAnswer = std::tuple{
    req("commandId", &AdminStopAnswer::command_id),
    req("kill", &AdminStopAnswer::kill),
    req("message", &AdminStopAnswer::message),
    req("ok", &AdminStopAnswer::ok),
    req("session", &AdminStopAnswer::session),
};

}  // namespace

json::ReadResult<StartTaskRequest> read_start_task_request(json::Reader& r) {
  return fields::read_record_of<StartTaskRequest>(r, kStartTaskRequest, request_options("StartTaskRequest", 1));
}

json::ReadResult<TaskControlRequest> read_task_control_request(json::Reader& r) {
  return fields::read_record_of<TaskControlRequest>(r, kTaskControlRequest, request_options("TaskControlRequest", 0));
}

TaskCommandReply new_task_command_reply(const ManagedTask& task, std::string command_id, TaskStatus status,
                                        std::string message) {
  TaskCommandReply reply;
  reply.task_id = task.id;
  reply.session = task.spec.session;
  reply.project_name = task.spec.project_name;
  reply.command_id = std::move(command_id);
  reply.status = status;
  reply.message = std::move(message);
  return reply;
}

HttpResponse task_command_response(unsigned status, const TaskCommandReply& reply) {
  std::string body;
  body.reserve(128);
  json::Writer w(body);
  w.begin_object();
  w.key("ok");
  w.boolean(true);
  w.key("taskId");
  w.string(reply.task_id);
  w.key("session");
  w.string(reply.session);
  w.key("projectName");
  w.string(reply.project_name);
  w.key("commandId");
  w.string(reply.command_id);
  write_task_status_field(w, reply.status);
  w.key("message");
  w.string(reply.message);
  w.end_object();
  return HttpResponse::json(status, std::move(body));
}

ApiError task_launch_error_to_api_error(const TaskLaunchError& error) {
  // The desktop is its owner's own: a task failure shows its display text.
  std::string message =
      error.kind == TaskLaunchError::Kind::Task ? error.task.display() : std::string(error.user_message());
  return api_error(error.category(), error.code(), std::move(message));
}

Task<Result<StartedTask, ApiError>> launch_task_from_request(const AppState& state, StartTaskRequest request) {
  if (!is_linux_path(request.cwd)) {
    co_return fail(api_bad_request("invalid_project_folder", "project directory must be an absolute Linux path"));
  }
  if (!mode_fits(request.mode, request.resume_command)) {
    co_return fail(api_bad_request("desktop_session_mode_mismatch",
                                   "历史恢复模式必须携带恢复命令，新建模式不能携带恢复命令。"));
  }
  TaskLaunchRequest launch;
  launch.working_directory = std::move(request.cwd);
  launch.provider = request.provider;
  launch.display_name = std::move(request.session_name);
  launch.resume_command = std::move(request.resume_command);
  launch.open_on_start = request.open_on_start;
  // Commit follows prepare at once: the prepared launch holds the launch
  // lock that keeps concurrent starts from picking the same session name.
  auto prepared = co_await state.launcher->prepare_task_launch(std::move(launch));
  if (!prepared) co_return fail(task_launch_error_to_api_error(prepared.error()));
  auto started = co_await state.launcher->commit_task_launch(std::move(*prepared));
  if (!started) co_return fail(task_launch_error_to_api_error(started.error()));
  co_return std::move(*started);
}

Task<Result<ManagedTask, ApiError>> resolve_task_control_request(const AppState& state, TaskControlRequest request) {
  auto tasks = co_await state.tasks->store()->list_tasks();
  if (!tasks) co_return fail(task_error_to_api_error(tasks.error()));
  for (ManagedTask& task : *tasks) {
    bool match = request.task_id ? task.id == *request.task_id
                                 : request.session && task.spec.session == *request.session;
    if (match) co_return std::move(task);
  }
  co_return fail(task_not_found_error(std::string(kNoSuchTask)));
}

namespace {

// Where a wait for a task's status stands after a look at the task.
enum class StateLook { Wanted, Failed, Pending };

StateLook look_at(const ManagedTask& task, TaskStatus wanted) {
  if (task.status == wanted) return StateLook::Wanted;
  if (task.status == TaskStatus::Failed) return StateLook::Failed;
  return StateLook::Pending;
}

// The task's next change on the bus, or nullopt at the deadline. A lag
// (changes lost) or a closed bus is returned as its error: the caller reads
// the store again.
Task<std::optional<Result<EventPtr, RecvError>>> next_event(EventReceiver& events, Clock::time_point deadline) {
  Task<Result<EventPtr, RecvError>> next = events.recv();
  co_return co_await with_deadline(std::move(next), deadline);
}

}  // namespace

Task<Result<ManagedTask, ApiError>> await_task_state(const AppState& state, std::string task_id, TaskStatus wanted,
                                                     std::chrono::milliseconds timeout, TaskStateWait wait) {
  const Clock::time_point deadline = Clock::now() + timeout;
  std::shared_ptr<TaskStore> store = state.tasks->store();
  const ApiError timed_out =
      api_error(ErrorCategory::Unavailable, "task_runtime_timeout", std::string(wait.timeout_message));
  // Subscribed before the first read: a change written after that read is
  // on the bus.
  EventReceiver events = state.events->subscribe_events();
  bool read_store = true;
  bool bus_open = true;
  for (;;) {
    std::optional<ManagedTask> seen;
    if (read_store) {
      Task<Result<std::vector<ManagedTask>, TaskError>> list = store->list_tasks();
      auto read = co_await await_until(std::move(list), deadline);
      if (!read) co_return fail(timed_out);
      if (!read->ok()) co_return fail(task_error_to_api_error(read->error()));
      for (ManagedTask& task : **read) {
        if (task.id == task_id) {
          seen = std::move(task);
          break;
        }
      }
      if (!seen && wait.missing_message) co_return fail(task_not_found_error(std::string(*wait.missing_message)));
      read_store = false;
    } else if (!bus_open) {
      // No more changes will be announced (the daemon is stopping).
      co_await sleep_until(deadline);
      co_return fail(timed_out);
    } else {
      auto next = co_await next_event(events, deadline);
      if (!next) co_return fail(timed_out);
      if (!next->ok()) {
        // Lagged: changes were lost, so the store is read again.
        bus_open = next->error().kind == RecvError::Kind::Lagged;
        read_store = bus_open;
        continue;
      }
      const auto* changed = std::get_if<EventKind::TaskChanged>(&(**next)->kind.value);
      if (!changed || changed->task.id != task_id) continue;
      seen = changed->task;
    }
    if (!seen) continue;
    switch (look_at(*seen, wanted)) {
      case StateLook::Wanted: co_return std::move(*seen);
      case StateLook::Failed:
        co_return fail(api_error(ErrorCategory::Unavailable, "task_runtime_failed", std::move(seen->detail)));
      case StateLook::Pending: break;
    }
  }
}

namespace {
// {"ok":true,"tasks":[...]}, each task in its record form.
std::string task_list_body(const std::vector<ManagedTask>& tasks) {
  std::string body;
  body.reserve(128);
  json::Writer w(body);
  w.begin_object();
  w.key("ok");
  w.boolean(true);
  w.key("tasks");
  w.begin_array();
  for (const ManagedTask& task : tasks) write_managed_task_json(task, w);
  w.end_array();
  w.end_object();
  return body;
}
}  // namespace

// Thread rule: read() may be called from any coroutine on any executor, and
// its answer comes back on the caller's executor. The batches and the last
// answer are behind mu_, held for no await; the store read itself runs in
// drain(), spawned on the executor of the request that started the batch,
// and one drain runs at a time (running_).
class TaskListReads : public std::enable_shared_from_this<TaskListReads> {
 public:
  /// The answer body, written once per read and shared by its requests.
  using Body = std::shared_ptr<const std::string>;
  using Outcome = Result<Body, TaskError>;

  explicit TaskListReads(std::shared_ptr<TaskStore> store) : store_(std::move(store)) {}

  Task<Outcome> read() {
    // Nothing was written since the last read began: its answer is as fresh
    // as a read of this request's own.
    if (std::optional<std::uint64_t> generation = store_->write_generation()) {
      std::lock_guard lock(mu_);
      if (last_ && last_->generation == *generation) co_return last_->body;
    }
    // A named closure: g++ 12 releases the captures of a closure written
    // inside a co_await expression twice (see platform/blocking_pool.h).
    auto initiation = [self = shared_from_this()](auto handler) {
      auto ex = asio::get_associated_executor(handler);
      // Handlers are move-only; the batch keeps copyable functions.
      auto h = std::make_shared<decltype(handler)>(std::move(handler));
      Waiter waiter = [ex, h](Outcome outcome) {
        asio::post(ex, [h, outcome = std::move(outcome)]() mutable { (*h)(std::move(outcome)); });
      };
      std::shared_ptr<Batch> first;
      {
        std::lock_guard lock(self->mu_);
        if (!self->running_) {
          self->running_ = true;
          first = std::make_shared<Batch>();
          first->waiters.push_back(std::move(waiter));
        } else {
          if (!self->next_) self->next_ = std::make_shared<Batch>();
          self->next_->waiters.push_back(std::move(waiter));
        }
      }
      if (first) {
        asio::co_spawn(ex, self->drain(std::move(first)),
                       [self](std::exception_ptr e) { LogFailedEnd{"task list read"}(e); });
      }
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(std::move(initiation),
                                                                                         asio::use_awaitable);
  }

 private:
  using Waiter = std::function<void(Outcome)>;
  struct Batch {
    std::vector<Waiter> waiters;
  };

  // Reads for `batch`, then for each batch that gathered meanwhile, until
  // none is waiting. Every waiter is answered, whatever happens to the read.
  Task<void> drain(std::shared_ptr<Batch> batch) {
    for (;;) {
      Outcome outcome = fail(TaskError::persistence("task list read failed"));
      // Taken before the read: a write that ends during the read raises it,
      // so this answer is not reused after such a write.
      const std::optional<std::uint64_t> generation = store_->write_generation();
      try {
        auto listed = co_await store_->list_tasks();
        if (listed) {
          Body body = std::make_shared<const std::string>(task_list_body(*listed));
          if (generation) {
            std::lock_guard lock(mu_);
            last_ = Last{body, *generation};
          }
          outcome = std::move(body);
        } else {
          outcome = fail(std::move(listed).error());
        }
      } catch (const std::exception& e) {
        outcome = fail(TaskError::persistence(e.what()));
      }
      for (Waiter& w : batch->waiters) w(outcome);
      std::lock_guard lock(mu_);
      if (!next_) {
        running_ = false;
        co_return;
      }
      batch = std::exchange(next_, nullptr);
    }
  }

  // The newest read's answer and the store's write generation taken before
  // that read began.
  struct Last {
    Body body;
    std::uint64_t generation = 0;
  };

  std::shared_ptr<TaskStore> store_;
  std::mutex mu_;
  bool running_ = false;         // a drain is under way
  std::shared_ptr<Batch> next_;  // requests waiting for the next read
  std::optional<Last> last_;
};

std::shared_ptr<TaskListReads> make_task_list_reads(std::shared_ptr<TaskStore> store) {
  return std::make_shared<TaskListReads>(std::move(store));
}

Task<HttpResponse> list_tasks_handler(std::shared_ptr<TaskListReads> reads) {
  auto body = co_await reads->read();
  if (!body) co_return api_error_response(task_error_to_api_error(body.error()));
  co_return json_response(std::string(**body));
}

Task<HttpResponse> start_task_handler(const AppState& state, HttpRequest request) {
  auto body = read_json_body<StartTaskRequest>(request, read_start_task_request);
  if (!body) co_return std::move(body).error();
  auto started = co_await launch_task_from_request(state, std::move(*body));
  if (!started) co_return api_error_response(started.error());
  co_return task_command_response(
      202, new_task_command_reply(started->task, started->command.command_id, TaskStatus::Starting,
                                  "任务启动命令已受理。"));
}

namespace {

// A command to the managed task a request names (stop, open): the body, the
// task, the manager's `command`, and the 202 answer with `message`, which
// reports `status`, or the task's own status when none is given.
using ManagedTaskCommand = Task<Result<TaskCommand, TaskError>> (TaskManager::*)(std::string);

Task<HttpResponse> task_command_handler(const AppState& state, HttpRequest request, ManagedTaskCommand command,
                                        std::optional<TaskStatus> status, std::string_view message) {
  auto body = read_json_body<TaskControlRequest>(request, read_task_control_request);
  if (!body) co_return std::move(body).error();
  auto task = co_await resolve_task_control_request(state, std::move(*body));
  if (!task) co_return api_error_response(task.error());
  auto sent = co_await (state.tasks.get()->*command)(task->id);
  if (!sent) co_return api_error_response(task_error_to_api_error(sent.error()));
  co_return task_command_response(
      202, new_task_command_reply(*task, sent->command_id, status.value_or(task->status), std::string(message)));
}

}  // namespace

Task<HttpResponse> stop_task_handler(const AppState& state, HttpRequest request) {
  co_return co_await task_command_handler(state, std::move(request), &TaskManager::stop_managed_task,
                                          TaskStatus::Stopping, "任务结束命令已受理。");
}

Task<HttpResponse> open_task_handler(const AppState& state, HttpRequest request) {
  co_return co_await task_command_handler(state, std::move(request), &TaskManager::open_managed_task, std::nullopt,
                                          "打开任务命令已受理。");
}

Task<HttpResponse> admin_start_session_handler(const AppState& state, HttpRequest request) {
  auto body = read_json_body<StartTaskRequest>(request, read_start_task_request);
  if (!body) co_return std::move(body).error();
  auto started = co_await launch_task_from_request(state, std::move(*body));
  if (!started) co_return api_error_response(started.error());
  auto running = co_await await_task_state(state, started->task.id, TaskStatus::Running, kAdminStartConfirm);
  if (!running) co_return api_error_response(running.error());
  const ManagedTask& task = *running;
  AdminStartAnswer answer;
  answer.command_id = started->command.command_id;
  answer.cwd = task.spec.working_directory;
  answer.mode = task.spec.resume_command ? "resume" : "new";
  answer.provider = task.spec.provider;
  answer.resume_command = task.spec.resume_command;
  answer.server_time_ms = now_unix_ms();
  answer.session = task.spec.session;
  co_return with_status(record_answer(answer, kAdminStartAnswer), 201);
}

Task<HttpResponse> admin_stop_session_handler(const AppState& state, HttpRequest request) {
  auto body = read_json_body<TaskControlRequest>(request, read_task_control_request);
  if (!body) co_return std::move(body).error();
  auto task = co_await resolve_task_control_request(state, std::move(*body));
  if (!task) co_return api_error_response(task.error());
  auto command = co_await state.tasks->stop_managed_task(task->id);
  if (!command) co_return api_error_response(task_error_to_api_error(command.error()));
  auto stopped = co_await await_task_state(state, task->id, TaskStatus::Stopped, kAdminStopConfirm);
  if (!stopped) co_return api_error_response(stopped.error());
  AdminStopAnswer answer;
  answer.command_id = command->command_id;
  answer.session = stopped->spec.session;
  co_return record_answer(answer, kAdminStopAnswer);
}

Router task_api_router(const AppState& state) {
  const SharedAppState shared = share_app_state(state);
  Router router;
  auto reads = make_task_list_reads(state.tasks->store());
  router.route("GET", "/v1/tasks",
               [reads](HttpRequest) { return list_tasks_handler(reads); });
  router.route("POST", "/v1/tasks/start", state_route(shared, start_task_handler));
  router.route("POST", "/v1/tasks/stop", state_route(shared, stop_task_handler));
  router.route("POST", "/v1/tasks/open", state_route(shared, open_task_handler));
  router.route("POST", "/api/admin/sessions", state_route(shared, admin_start_session_handler));
  router.route("POST", "/api/admin/sessions/stop", state_route(shared, admin_stop_session_handler));
  return router;
}

}  // namespace dz::api
