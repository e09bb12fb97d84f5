#include "daemon/reconcile.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>

#include "platform/clock.h"
#include "platform/log.h"
#include "platform/use_tuple.h"

namespace dz {

namespace asio = boost::asio;
using std::chrono::milliseconds;

Task<void> sleep_for(milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(use_tuple);
}

Task<milliseconds> reconcile_pass(ReconcileDeps& deps, milliseconds& backoff) {
  // 1. The tasks as they stand before the bridge is asked. Any change below
  //    is written only if the row still matches this read, so a start job
  //    that moved a task on meanwhile is never overwritten with a judgement
  //    made against an older session list.
  auto before = co_await deps.store->list_active_tasks();
  if (!before) {
    log::warn(log::kDaemon, "could not read active tasks for task-runtime reconciliation",
              {log::field("error", before.error())});
    co_return reconcile::kStoreErrorPause;
  }
  if (before->empty()) {
    backoff = reconcile::kBackoffStart;
    co_return reconcile::kIdlePause;
  }
  // 2. The bridge's sessions. The list is the bridge's view when it was
  //    asked: an answer that took long is no fresher than its question, so
  //    the launcher's cache is stamped with the asking time (stamped with
  //    the answer's, a list the bridge took 8 s over would still count as
  //    at most 2 s old, and a launch would trust names up to 10 s stale).
  const auto asked_at = std::chrono::steady_clock::now();
  auto reply = co_await deps.list_sessions();
  if (!reply) {
    log::warn(log::kDaemon, "could not reconcile persisted tasks with the task runtime",
              {log::field("error", reply.error())});
    milliseconds wait = backoff;
    backoff = std::min(backoff * 2, reconcile::kBackoffMax);
    co_return wait;
  }
  backoff = reconcile::kBackoffStart;
  auto* sessions = std::get_if<wsl_bridge::payload::Sessions>(&*reply);
  if (sessions == nullptr) {
    log::warn(log::kDaemon, "task bridge returned the wrong task reconciliation payload", {});
    co_return reconcile::kPassInterval;
  }
  // 3./4. Session names, and the launcher's cache.
  std::set<std::string> names;
  for (const auto& s : sessions->sessions) names.insert(s.session);
  co_await deps.replace_session_cache(names, asked_at);

  // 5. Read again: a task created after the first read has no earlier
  //    state to compare against and is left to the next pass.
  std::map<std::string, std::pair<TaskStatus, std::int64_t>> read_before;
  for (const ManagedTask& t : *before) read_before.emplace(t.id, std::make_pair(t.status, t.updated_at_ms));
  auto current = co_await deps.store->list_active_tasks();
  std::optional<TaskError> write_error;
  bool stopped_any = false;
  if (!current) {
    write_error = current.error();
  } else {
    // 6. Judge each task.
    for (ManagedTask task : *current) {
      if (!is_active(task.status)) continue;
      auto earlier = read_before.find(task.id);
      if (earlier == read_before.end()) continue;
      // A task this process is still starting is judged once its start job
      // has written its outcome.
      if (deps.start_job_in_flight && deps.start_job_in_flight(task.id)) continue;
      TaskStatus wanted = names.count(task.spec.session) ? TaskStatus::Running : TaskStatus::Stopped;
      if (task.status == wanted) continue;
      // The change is made against the state read before the bridge was
      // asked; a row that moved since then is left for the next pass.
      auto [expected_status, expected_updated] = earlier->second;
      task.status = wanted;
      task.detail.clear();
      task.updated_at_ms = now_unix_ms();
      auto wrote = co_await deps.store->update_task_if_unchanged(task, expected_status, expected_updated);
      if (!wrote) {
        write_error = wrote.error();
        break;
      }
      if (!*wrote) continue;
      deps.events->publish_event(EventKind(EventKind::TaskChanged{task}));
      if (!is_active(wanted)) stopped_any = true;
    }
  }
  // 7. Prune once something finished; the outcome is not reported.
  if (stopped_any) (void)co_await deps.store->prune_finished_tasks(now_unix_ms() - reconcile::kRetentionMs);
  // 8.
  if (write_error) {
    log::warn(log::kDaemon, "could not persist reconciled task state", {log::field("error", *write_error)});
  }
  co_return reconcile::kPassInterval;
}

Task<void> reconcile_tasks_loop(ReconcileDeps deps) {
  milliseconds backoff = reconcile::kBackoffStart;
  for (;;) {
    milliseconds wait = co_await reconcile_pass(deps, backoff);
    co_await deps.sleep(wait);
  }
}

}  // namespace dz
