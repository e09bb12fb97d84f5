/*
 * Runs a TaskManager over a SQLite store and a scripted runtime, and checks what starting,
 * stopping and opening a task leave in three places: events on the bus, the stored record and the
 * calls that reached the runtime. A successful reply only means the command was accepted; its
 * outcome arrives later as events, so tests wait for those before reading the rest. The last tests
 * cover a session name that passes from a finished task to a newer one, where commands for the old
 * task must end in not_found.
 */
#include "tasks/task_manager.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/clock.h"
#include "tasks/task_test_support.h"
#include "test_support/log_capture.h"
#include "test_support/run_task.h"

namespace dz {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

TaskSpec spec_for(std::string session) {
  TaskSpec s;
  s.session = std::move(session);
  s.provider = AgentProvider::Codex;
  s.project_name = "proj";
  s.working_directory = "/home/u/proj";
  return s;
}

// Member order matters: the directory exists before the store opens in it, and the log subscribes
// before the manager is built, so no event is missed. Destruction runs in reverse, so the manager
// goes first.
class TaskManagerTest : public ::testing::Test {
 protected:
  TaskManagerTest()
      : store_(std::make_shared<test::HookedTaskStore>(test::open_task_store(dir_.path()))),
        runtime_(std::make_shared<test::ScriptedRuntime>()),
        manager_(runtime_, store_, bus_) {}

  template <class T>
  T run(Task<T> t) {
    return test::run_task(ioc_, std::move(t));
  }
  // Waits until the log holds `n` events; returns them.
  Lines events(std::size_t n) {
    // Waits for at least `n` lines but returns all received so far, so an exact comparison also
    // catches a surplus event that has already arrived, though not one still to come.
    EXPECT_TRUE(run(test::eventually([&] { return log_.lines().size() >= n; })));
    return log_.lines();
  }
  ManagedTask stored(const std::string& id) {
    auto t = run(store_->get_task(id));
    EXPECT_TRUE(t.ok() && t->has_value());
    // The first dereference opens the Result, the second the optional. A failed or empty lookup
    // has already been recorded above, and the default task lets the test carry on.
    return t.ok() && t->has_value() ? **t : ManagedTask{};
  }
  // The returned task is the snapshot from the reply, still Starting; use stored() for its later
  // state.
  ManagedTask started(std::string session, bool open_on_start = false) {
    auto r = run(manager_.start_managed_task(spec_for(std::move(session)), open_on_start));
    EXPECT_TRUE(r.ok()) << r.error().display();
    return r.ok() ? r->task : ManagedTask{};
  }
  // A stored task in a given state, as the reconciliation loop may leave it.
  ManagedTask put(std::string session, TaskStatus status, std::string detail = "") {
    ManagedTask t = new_managed_task(spec_for(std::move(session)));
    t.status = status;
    t.detail = std::move(detail);
    // Written straight to the store, past the manager, so the setup adds no event and no runtime
    // call to what a test counts.
    EXPECT_TRUE(run(store_->create_task(t)).ok());
    return t;
  }

  boost::asio::io_context& ioc_ = test::shared_io_context();
  test::ScopedTempDir dir_;
  EventBus bus_{512};
  test::EventLog log_{bus_};
  std::shared_ptr<test::HookedTaskStore> store_;
  std::shared_ptr<test::ScriptedRuntime> runtime_;
  TaskManager manager_;
};

TEST_F(TaskManagerTest, StartPublishesStartingThenRunning) {
  auto r = run(manager_.start_managed_task(spec_for("codex-a"), false));
  ASSERT_TRUE(r.ok());
  // The reply keeps the state at acceptance; Running shows up only in the second event and in the
  // store.
  EXPECT_EQ(r->task.status, TaskStatus::Starting);
  EXPECT_FALSE(r->command.command_id.empty());
  EXPECT_EQ(events(2), (Lines{"task_changed codex-a starting", "task_changed codex-a running"}));
  EXPECT_EQ(stored(r->task.id).status, TaskStatus::Running);
  EXPECT_EQ(runtime_->calls(), (Lines{"start codex-a"}));
}

TEST_F(TaskManagerTest, FailedStartReportsBeforeTheFailedRecordAndNeverOpens) {
  test::LogCapture daemon_log;
  runtime_->start_error = TaskError::runtime("the task bridge request timed out");
  ManagedTask t = started("codex-a", /*open_on_start=*/true);
  // The error's display form puts "task runtime failed: " before the scripted text, and this same
  // string must reach the event, the log and the stored detail.
  const std::string message = "task runtime failed: the task bridge request timed out";
  EXPECT_EQ(events(3), (Lines{"task_changed codex-a starting", "command_failed start " + message,
                              "task_changed codex-a failed (" + message + ")"}));
  // The daemon's log says what failed, not only the event.
  EXPECT_EQ(daemon_log.occurrences(" WARN task command failed "), 1) << daemon_log.text();
  EXPECT_EQ(daemon_log.occurrences("operation=start error=\"" + message + "\""), 1) << daemon_log.text();
  ManagedTask now = stored(t.id);
  EXPECT_EQ(now.status, TaskStatus::Failed);
  EXPECT_EQ(now.detail, message);
  EXPECT_EQ(store_->prunes, 1);
  ASSERT_TRUE(store_->last_prune_cutoff);
  // The manager took its cutoff a little before this clock reading, so the two differ by the time
  // elapsed; 60'000 ms allows a minute of that.
  EXPECT_NEAR(static_cast<double>(*store_->last_prune_cutoff),
              static_cast<double>(now_unix_ms() - kFinishedTaskRetentionMs), 60'000.0);
  // No "open codex-a" follows although open_on_start was set, because the start failed.
  EXPECT_EQ(runtime_->calls(), (Lines{"start codex-a"}));
}

TEST_F(TaskManagerTest, OpenOnStartOpensAfterARunningStartAndReportsItsFailure) {
  runtime_->open_error = TaskError::runtime("task session is not running");
  started("codex-a", /*open_on_start=*/true);
  // A failed open is reported on its own: the task has already reached running, and no failed
  // state is expected for it.
  EXPECT_EQ(events(3), (Lines{"task_changed codex-a starting", "task_changed codex-a running",
                              "command_failed open task runtime failed: task session is not running"}));
  EXPECT_EQ(runtime_->calls(), (Lines{"start codex-a", "open codex-a"}));
}

TEST_F(TaskManagerTest, DuplicateSessionIsRefusedQuietly) {
  started("codex-a");
  // Lets the first start finish, so that the count of two below can only grow through the refused
  // second start.
  events(2);
  auto again = run(manager_.start_managed_task(spec_for("codex-a"), false));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), TaskError::duplicate_session());
  // An event that must not come cannot be waited for, so a stray one gets 20 ms to appear before
  // the count is checked.
  run(test::sleep_for(20ms));
  EXPECT_EQ(log_.lines().size(), 2u);
  EXPECT_EQ(runtime_->calls(), (Lines{"start codex-a"}));
}

TEST_F(TaskManagerTest, StopRunsAgainOnAFinishedTaskAndClearsItsDetail) {
  // Nobody else holds the session: this is how an orphaned session is
  // cleaned up.
  ManagedTask t = put("codex-a", TaskStatus::Failed, "task runtime failed: earlier");
  auto cmd = run(manager_.stop_managed_task(t.id));
  ASSERT_TRUE(cmd.ok()) << cmd.error().display();
  // The old detail is still carried while stopping and is dropped only with the final stopped
  // record.
  EXPECT_EQ(events(2), (Lines{"task_changed codex-a stopping (task runtime failed: earlier)",
                              "task_changed codex-a stopped"}));
  EXPECT_EQ(stored(t.id).detail, "");
  EXPECT_EQ(runtime_->calls(), (Lines{"stop codex-a"}));
  EXPECT_EQ(store_->prunes, 1);

  // An unknown id is refused in the reply itself, and the log stays at the two lines of the
  // earlier stop.
  auto missing = run(manager_.stop_managed_task("no-such-task"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), TaskError::not_found());
  EXPECT_EQ(log_.lines().size(), 2u);
}

TEST_F(TaskManagerTest, UnpersistedStopOutcomeIsReportedWithoutTaskChanged) {
  test::LogCapture daemon_log;
  ManagedTask t = put("codex-a", TaskStatus::Running);
  // The hook compares the status being written, so the change to Stopping goes through and only
  // the final write fails.
  store_->refuse_updates_to = TaskStatus::Stopped;
  ASSERT_TRUE(run(manager_.stop_managed_task(t.id)).ok());
  EXPECT_EQ(events(2), (Lines{"task_changed codex-a stopping",
                              "command_failed stop_persistence task persistence failed: disk full"}));
  EXPECT_EQ(daemon_log.occurrences("operation=stop_persistence error=\"task persistence failed: disk full\""), 1)
      << daemon_log.text();
  run(test::sleep_for(20ms));
  EXPECT_EQ(log_.lines().size(), 2u);
  // The record stays at the last state that could be written, and without a stored finish no prune
  // is expected.
  EXPECT_EQ(stored(t.id).status, TaskStatus::Stopping);
  EXPECT_EQ(store_->prunes, 0);
}

TEST_F(TaskManagerTest, OpenPersistsNothingAndReportsFailure) {
  ManagedTask t = put("codex-a", TaskStatus::Running);
  runtime_->open_error = TaskError::runtime("task session is not running");
  ASSERT_TRUE(run(manager_.open_managed_task(t.id)).ok());
  EXPECT_EQ(events(1), (Lines{"command_failed open task runtime failed: task session is not running"}));
  // Compares against the record as it was put, so a changed status or detail would show up here.
  EXPECT_EQ(stored(t.id), t);
  EXPECT_EQ(runtime_->calls(), (Lines{"open codex-a"}));
}

TEST_F(TaskManagerTest, UnattachedRuntimeFailsEveryOperationWithItsText) {
  // A second manager on the fixture's store and bus, so log_ and stored() see its work while the
  // scripted runtime stays out of it.
  TaskManager manager(std::make_shared<UnattachedTaskRuntime>(), store_, bus_);
  auto r = run(manager.start_managed_task(spec_for("codex-a"), true));
  ASSERT_TRUE(r.ok());
  const std::string no_bridge = "task runtime failed: the Windows WSL bridge has not been attached";
  EXPECT_EQ(events(3), (Lines{"task_changed codex-a starting", "command_failed start " + no_bridge,
                              "task_changed codex-a failed (" + no_bridge + ")"}));
  // Opening a failed task is accepted here because no newer task holds its session; the runtime's
  // refusal then comes as the fourth event.
  ASSERT_TRUE(run(manager.open_managed_task(r->task.id)).ok());
  EXPECT_EQ(events(4).back(),
            "command_failed open task runtime failed: the Windows terminal bridge has not been attached");
}

// A finished task's session name may belong to a newer task by now. Stopping
// or opening the old one must not reach the new one's agent.
TEST_F(TaskManagerTest, FinishedTaskDoesNotReachTheNewHolderOfItsSession) {
  ManagedTask old_task = put("codex-a", TaskStatus::Stopped);
  // Both records carry "codex-a", so only the task id tells the finished one from the running one.
  ManagedTask holder = put("codex-a", TaskStatus::Running);

  for (bool stop : {true, false}) {
    SCOPED_TRACE(stop ? "stop" : "open");
    auto r = run(stop ? manager_.stop_managed_task(old_task.id) : manager_.open_managed_task(old_task.id));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), TaskError::not_found());
  }
  run(test::sleep_for(20ms));
  EXPECT_TRUE(runtime_->calls().empty());
  EXPECT_TRUE(log_.lines().empty());
  EXPECT_EQ(stored(old_task.id), old_task);
  EXPECT_EQ(stored(holder.id), holder);
}

// A launch holds the launch lock from choosing a name until its task exists;
// the decision waits for it, so the launch cannot slip in between.
TEST_F(TaskManagerTest, FinishedTaskStopIsDecidedUnderTheLaunchLock) {
  ManagedTask old_task = put("codex-a", TaskStatus::Stopped);
  auto outcome = run([&]() -> Task<Result<TaskCommand, TaskError>> {
    AsyncMutexGuard launch = co_await manager_.launch_lock()->lock();
    // Empty while the stop is still waiting, filled once it has replied.
    std::optional<Result<TaskCommand, TaskError>> stop;
    // Spawned on its own rather than awaited: this coroutine holds the lock the stop needs, so
    // awaiting it here would never return.
    boost::asio::co_spawn(ioc_, [&]() -> Task<void> { stop.emplace(co_await manager_.stop_managed_task(old_task.id)); },
                          boost::asio::detached);
    co_await test::sleep_for(20ms);
    EXPECT_FALSE(stop.has_value());  // waiting for the launch
    // The launch commits a new task with the freed name, then lets go.
    ManagedTask fresh = new_managed_task(spec_for("codex-a"));
    // Goes directly into the store, so the runtime must have no calls at all at the end.
    EXPECT_TRUE((co_await store_->create_task(fresh)).ok());
    // Must come before the wait below, since the stop can decide only once the lock is free.
    launch.release();
    EXPECT_TRUE(co_await test::eventually([&] { return stop.has_value(); }));
    co_return std::move(*stop);
  }());
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), TaskError::not_found());
  EXPECT_TRUE(runtime_->calls().empty());
  EXPECT_EQ(stored(old_task.id), old_task);
}

// A phone's start_task names its session itself without the launch lock; if
// it takes the name between the check and the write, the stop is undone.
TEST_F(TaskManagerTest, StartThatBypassesTheLaunchLockStillWins) {
  ManagedTask old_task = put("codex-a", TaskStatus::Failed, "gone");
  // Runs inside the stop, after its check found the name free and just before its conditional
  // write. The store clears the hook before calling it, so it runs once and cannot re-enter
  // itself.
  store_->before_conditional_update = [&]() -> Task<void> {
    auto r = co_await manager_.start_managed_task(spec_for("codex-a"), false);
    EXPECT_TRUE(r.ok());
  };
  auto outcome = run(manager_.stop_managed_task(old_task.id));
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), TaskError::not_found());
  // Both events belong to the new task; the undone stop publishes no stopping event for the old
  // one.
  EXPECT_EQ(events(2), (Lines{"task_changed codex-a starting", "task_changed codex-a running"}));
  // The old record is back as it was, Failed with its detail "gone".
  EXPECT_EQ(stored(old_task.id), old_task);
  EXPECT_EQ(runtime_->calls(), (Lines{"start codex-a"}));
}

}  // namespace
}  // namespace dz
