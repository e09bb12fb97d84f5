// Shared pieces of the task manager and task launch tests: a scripted
// runtime, a store decorator that injects faults around the real SQLite
// store, and a recorder of desktop events.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "events/event_bus.h"
#include "storage/task_store.h"
#include "tasks/task_runtime.h"
#include "test_support/test_support.h"

namespace dz::test {

/// Answers every call with a configured outcome and records it as
/// "start <session>", "stop <session>" or "open <session>".
class ScriptedRuntime final : public TaskRuntime {
 public:
  std::optional<TaskError> start_error, stop_error, open_error;

  Task<Result<void, TaskError>> start_runtime_task(const ManagedTask& task) override {
    co_return answer("start ", task, start_error);
  }
  Task<Result<void, TaskError>> stop_runtime_task(const ManagedTask& task) override {
    co_return answer("stop ", task, stop_error);
  }
  Task<Result<void, TaskError>> open_runtime_terminal(const ManagedTask& task) override {
    co_return answer("open ", task, open_error);
  }

  std::vector<std::string> calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  Result<void, TaskError> answer(const char* op, const ManagedTask& task, const std::optional<TaskError>& err) {
    std::lock_guard lk(mu_);
    calls_.push_back(op + task.spec.session);
    if (err) return fail(*err);
    return {};
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

/// The real store with hooks: refuse updates to a given status, run code
/// just before a conditional update, count prunes.
class HookedTaskStore final : public TaskStore {
 public:
  explicit HookedTaskStore(std::shared_ptr<TaskStore> inner) : inner_(std::move(inner)) {}

  std::optional<TaskStatus> refuse_updates_to;
  std::function<Task<void>()> before_conditional_update;
  std::optional<std::int64_t> last_prune_cutoff;
  int prunes = 0;

  Task<Result<std::vector<ManagedTask>, TaskError>> list_tasks() override { return inner_->list_tasks(); }
  Task<Result<std::vector<ManagedTask>, TaskError>> list_active_tasks() override {
    return inner_->list_active_tasks();
  }
  Task<Result<std::optional<ManagedTask>, TaskError>> get_task(std::string id) override {
    return inner_->get_task(std::move(id));
  }
  Task<Result<void, TaskError>> create_task(ManagedTask task) override { return inner_->create_task(std::move(task)); }
  Task<Result<void, TaskError>> update_task(ManagedTask task) override {
    if (refuse_updates_to && task.status == *refuse_updates_to) co_return fail(TaskError::persistence("disk full"));
    co_return co_await inner_->update_task(std::move(task));
  }
  Task<Result<bool, TaskError>> update_task_if_unchanged(ManagedTask task, TaskStatus expected_status,
                                                         std::int64_t expected_updated_at_ms) override {
    if (before_conditional_update) {
      auto hook = std::exchange(before_conditional_update, nullptr);
      co_await hook();
    }
    co_return co_await inner_->update_task_if_unchanged(std::move(task), expected_status, expected_updated_at_ms);
  }
  Task<Result<std::uint64_t, TaskError>> prune_finished_tasks(std::int64_t cutoff_ms) override {
    ++prunes;
    last_prune_cutoff = cutoff_ms;
    return inner_->prune_finished_tasks(cutoff_ms);
  }

 private:
  std::shared_ptr<TaskStore> inner_;
};

/// A real SQLite task store in `dir`.
inline std::shared_ptr<TaskStore> open_task_store(const std::filesystem::path& dir) {
  auto opened = SqliteTaskStore::open(dir / "tavrin.db");
  if (!opened) {
    ADD_FAILURE() << opened.error().display();
    return nullptr;
  }
  return std::make_shared<SqliteTaskStore>(std::move(*opened));
}

/// Every event published after construction, in order.
class EventLog {
 public:
  explicit EventLog(const EventBus& bus) : rx_(bus.subscribe_events()) {}

  /// The events received so far, as "task_changed <session> <status>",
  /// "command_failed <operation> <message>" and so on.
  std::vector<std::string> lines() {
    while (auto r = rx_.try_recv()) {
      if (!r->ok()) break;
      seen_.push_back(describe(**r));
    }
    return seen_;
  }

  static std::string describe(const EventPtr& e) {
    if (auto* t = std::get_if<EventKind::TaskChanged>(&e->kind.value)) {
      return "task_changed " + t->task.spec.session + " " + std::string(wire_name(t->task.status)) +
             (t->task.detail.empty() ? "" : " (" + t->task.detail + ")");
    }
    if (auto* f = std::get_if<EventKind::CommandFailed>(&e->kind.value)) {
      return "command_failed " + f->operation + " " + f->message;
    }
    return std::string(e->kind.wire_name());
  }

 private:
  EventReceiver rx_;
  std::vector<std::string> seen_;
};

}  // namespace dz::test
