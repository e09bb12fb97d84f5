#include "tasks/task_manager.h"

#include <boost/asio/co_spawn.hpp>
#include <mutex>
#include <set>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <optional>
#include <utility>

#include "platform/clock.h"
#include "platform/log.h"

namespace dz {

namespace asio = boost::asio;

namespace {

// How often a stop re-reads a task that keeps changing under it before it
// falls back to a plain overwrite.
constexpr int kStopWriteAttempts = 5;

void publish_task_changed(const EventBus& events, const ManagedTask& task) {
  (void)events.publish_event(EventKind::TaskChanged{task});
}

// A failed command reaches the desktop and the phones only as an event (a
// phone gets its error code alone), so the daemon's log names what failed
// too: without it a failed start, stop or window left no trace to find. The
// error is quoted, as it may carry the bridge's or tmux's own text.
void publish_command_failed(const EventBus& events, const std::string& command_id, std::string operation,
                            std::string message) {
  log::warn(log::kDaemon, "task command failed",
            {log::field("command_id", std::string_view(command_id)), log::field("operation", std::string_view(operation)),
             log::debug_field("error", std::string_view(message))});
  (void)events.publish_event(EventKind::CommandFailed{command_id, std::move(operation), std::move(message)});
}

// Jobs are detached; none is expected to throw, so one that does is logged
// rather than lost.
void spawn_job(const Executor& ex, Task<void> job, std::string_view name) {
  asio::co_spawn(ex, std::move(job), [name](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& err) {
      log::warn(log::kDaemon, "task job ended unexpectedly",
                {log::field("job", name), log::field("error", std::string_view(err.what()))});
    } catch (...) {
      log::warn(log::kDaemon, "task job ended unexpectedly", {log::field("job", name)});
    }
  });
}

// True when an unfinished task other than `task` holds its session name.
Task<Result<bool, TaskError>> session_held_by_another(TaskStore& store, const ManagedTask& task) {
  auto active = co_await store.list_active_tasks();
  if (!active) co_return std::move(active).failure();
  for (const ManagedTask& other : *active) {
    if (other.id != task.id && other.spec.session == task.spec.session) co_return true;
  }
  co_return false;
}

Task<Result<ManagedTask, TaskError>> load_task(TaskStore& store, const std::string& id) {
  auto found = co_await store.get_task(id);
  if (!found) co_return std::move(found).failure();
  if (!*found) co_return fail(TaskError::not_found());
  co_return std::move(**found);
}

// Persists the outcome of a start or stop and reports it.
Task<void> finish_task_transition(TaskManager manager, ManagedTask task, Result<void, TaskError> outcome,
                                  TaskStatus target, std::string operation, std::string command_id) {
  task.updated_at_ms = now_unix_ms();
  if (outcome.ok()) {
    task.status = target;
    task.detail.clear();
  } else {
    task.status = TaskStatus::Failed;
    task.detail = outcome.error().display();
    publish_command_failed(manager.events(), command_id, operation, task.detail);
  }
  auto updated = co_await manager.store()->update_task(task);
  if (!updated) {
    publish_command_failed(manager.events(), command_id, operation + "_persistence", updated.error().display());
    co_return;
  }
  publish_task_changed(manager.events(), task);
  if (!is_active(task.status)) {
    (void)co_await manager.store()->prune_finished_tasks(now_unix_ms() - kFinishedTaskRetentionMs);
  }
}

Task<void> run_start_job(TaskManager manager, ManagedTask task, std::string command_id, bool open_on_start,
                         std::shared_ptr<void> in_flight) {
  Result<void, TaskError> outcome = co_await manager.runtime()->start_runtime_task(task);
  const bool started = outcome.ok();
  co_await finish_task_transition(manager, task, std::move(outcome), TaskStatus::Running, "start", command_id);
  in_flight.reset();
  if (!started || !open_on_start) co_return;
  auto opened = co_await manager.runtime()->open_runtime_terminal(task);
  if (!opened) publish_command_failed(manager.events(), command_id, "open", opened.error().display());
}

Task<void> run_stop_job(TaskManager manager, ManagedTask task, std::string command_id) {
  Result<void, TaskError> outcome = co_await manager.runtime()->stop_runtime_task(task);
  co_await finish_task_transition(manager, task, std::move(outcome), TaskStatus::Stopped, "stop", command_id);
}

// `name_hold` is the launch lock when the task had finished: held until the
// window is open, so that no launch takes the session name meanwhile.
Task<void> run_open_job(TaskManager manager, ManagedTask task, std::string command_id, AsyncMutexGuard name_hold) {
  auto opened = co_await manager.runtime()->open_runtime_terminal(task);
  name_hold.release();
  if (!opened) publish_command_failed(manager.events(), command_id, "open", opened.error().display());
}

}  // namespace

struct TaskManager::StartJobs {
  mutable std::mutex mu;
  std::multiset<std::string> ids;
};

TaskManager::TaskManager(std::shared_ptr<TaskRuntime> runtime, std::shared_ptr<TaskStore> store, EventBus events,
                         std::shared_ptr<AsyncMutex> launch_lock)
    : runtime_(std::move(runtime)),
      store_(std::move(store)),
      events_(std::move(events)),
      launch_lock_(launch_lock ? std::move(launch_lock) : std::make_shared<AsyncMutex>()),
      start_jobs_(std::make_shared<StartJobs>()) {}

bool TaskManager::start_job_in_flight(const std::string& task_id) const {
  std::lock_guard lock(start_jobs_->mu);
  return start_jobs_->ids.count(task_id) > 0;
}

std::shared_ptr<void> TaskManager::mark_start_job(const std::string& task_id) const {
  {
    std::lock_guard lock(start_jobs_->mu);
    start_jobs_->ids.insert(task_id);
  }
  auto jobs = start_jobs_;
  return std::shared_ptr<void>(nullptr, [jobs, task_id](void*) {
    std::lock_guard lock(jobs->mu);
    auto it = jobs->ids.find(task_id);
    if (it != jobs->ids.end()) jobs->ids.erase(it);
  });
}

Task<Result<StartedTask, TaskError>> TaskManager::start_managed_task(TaskSpec spec, bool open_on_start) {
  ManagedTask task = new_managed_task(std::move(spec));
  // Marked before the row exists, so that reconciliation never sees this
  // "starting" task unmarked before its start job has run.
  std::shared_ptr<void> in_flight = mark_start_job(task.id);
  auto created = co_await store_->create_task(task);
  if (!created) co_return std::move(created).failure();
  TaskCommand command = new_task_command();
  publish_task_changed(events_, task);
  Executor ex = co_await asio::this_coro::executor;
  spawn_job(ex, run_start_job(*this, task, command.command_id, open_on_start, std::move(in_flight)), "start");
  co_return StartedTask{std::move(command), std::move(task)};
}

Task<Result<TaskCommand, TaskError>> TaskManager::stop_managed_task(std::string id) {
  auto loaded = co_await load_task(*store_, id);
  if (!loaded) co_return std::move(loaded).failure();
  ManagedTask task = std::move(*loaded);

  AsyncMutexGuard name_hold;
  ManagedTask before;
  for (int attempt = 1;; ++attempt) {
    if (!is_active(task.status)) {
      // A finished task no longer owns its session name. Only when no other
      // unfinished task holds it may the stop go ahead (that is how an
      // orphaned session is cleaned up); the launch lock keeps a launch
      // from taking the name while this is decided and written.
      if (!name_hold.owns_lock()) {
        name_hold = co_await launch_lock_->lock();
        loaded = co_await load_task(*store_, id);  // it may have changed while we waited
        if (!loaded) co_return std::move(loaded).failure();
        task = std::move(*loaded);
        continue;
      }
      auto held = co_await session_held_by_another(*store_, task);
      if (!held) co_return std::move(held).failure();
      if (*held) co_return fail(TaskError::not_found());
    }
    before = task;
    task.status = TaskStatus::Stopping;
    task.updated_at_ms = now_unix_ms();
    if (attempt == kStopWriteAttempts) {
      auto updated = co_await store_->update_task(task);
      if (!updated) co_return std::move(updated).failure();
      break;
    }
    // Written only over the state just read: a task that finished in the
    // meantime must be decided again rather than overwritten.
    auto written = co_await store_->update_task_if_unchanged(task, before.status, before.updated_at_ms);
    if (!written) co_return std::move(written).failure();
    if (*written) break;
    loaded = co_await load_task(*store_, id);
    if (!loaded) co_return std::move(loaded).failure();
    task = std::move(*loaded);
  }

  if (!is_active(before.status)) {
    // A phone's start_task names its session itself and does not take the
    // launch lock: it may have claimed the name between the check and the
    // write. Then give the record back and leave the session alone.
    auto held = co_await session_held_by_another(*store_, task);
    if (held.ok() && *held) {
      (void)co_await store_->update_task_if_unchanged(before, TaskStatus::Stopping, task.updated_at_ms);
      co_return fail(TaskError::not_found());
    }
  }
  name_hold.release();

  TaskCommand command = new_task_command();
  publish_task_changed(events_, task);
  Executor ex = co_await asio::this_coro::executor;
  spawn_job(ex, run_stop_job(*this, task, command.command_id), "stop");
  co_return command;
}

Task<Result<TaskCommand, TaskError>> TaskManager::open_managed_task(std::string id) {
  auto loaded = co_await load_task(*store_, id);
  if (!loaded) co_return std::move(loaded).failure();
  ManagedTask task = std::move(*loaded);

  AsyncMutexGuard name_hold;
  if (!is_active(task.status)) {
    name_hold = co_await launch_lock_->lock();
    loaded = co_await load_task(*store_, id);
    if (!loaded) co_return std::move(loaded).failure();
    task = std::move(*loaded);
    if (!is_active(task.status)) {
      auto held = co_await session_held_by_another(*store_, task);
      if (!held) co_return std::move(held).failure();
      if (*held) co_return fail(TaskError::not_found());
    } else {
      name_hold.release();
    }
  }

  TaskCommand command = new_task_command();
  Executor ex = co_await asio::this_coro::executor;
  spawn_job(ex, run_open_job(*this, task, command.command_id, std::move(name_hold)), "open");
  co_return command;
}

}  // namespace dz
