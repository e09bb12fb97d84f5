/*
 * Runs reconcile_pass against a real SQLite task store in a temporary directory, with the bridge,
 * session cache, in-flight check and sleep replaced by lambdas over fixture members. A test stores
 * tasks, queues a bridge answer, calls pass(), then checks the returned wait, the stored rows and
 * the cache. The answer must be queued before the pass, which takes it from the front. backoff_
 * lives in the fixture, so consecutive passes in one test build on each other.
 */
#include "daemon/reconcile.h"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "storage/task_store.h"
#include "test_support/run_task.h"
#include "test_support/test_support.h"

namespace dz {
namespace {

using std::chrono::milliseconds;
using wsl_bridge::BridgeError;
using wsl_bridge::BridgePayload;

// A scripted bridge: each call to list_sessions takes the next reply.
struct ScriptedBridge {
  // Must hold a reply for every expected call: taking the front of an empty deque is undefined
  // behaviour.
  std::deque<Result<BridgePayload, BridgeError>> replies;
  int calls = 0;
};

// Fills in the session name alone; the other fields keep their defaults.
Result<BridgePayload, BridgeError> sessions(std::initializer_list<const char*> names) {
  wsl_bridge::payload::Sessions s;
  for (const char* n : names) {
    wsl_bridge::BridgeSession b;
    b.session = n;
    s.sessions.push_back(b);
  }
  return BridgePayload(s);
}

class ReconcileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = SqliteTaskStore::open(dir_.path() / "tavrin.db");
    ASSERT_TRUE(opened.ok());
    store_ = std::make_shared<SqliteTaskStore>(std::move(*opened));
    deps_.store = store_;
    deps_.events = events_;
    // A coroutine lambda keeps its captures in the closure, not in the coroutine frame, so deps_
    // has to outlive any task started from it.
    deps_.list_sessions = [this]() -> Task<Result<BridgePayload, BridgeError>> {
      ++bridge_.calls;
      auto r = std::move(bridge_.replies.front());
      bridge_.replies.pop_front();
      co_return r;
    };
    deps_.replace_session_cache = [this](std::set<std::string> names,
                                         std::chrono::steady_clock::time_point at) -> Task<void> {
      cache_ = std::move(names);
      cache_stamp_ = at;
      ++cache_refreshes_;
      co_return;
    };
    deps_.start_job_in_flight = [this](const std::string& id) { return in_flight_.count(id) > 0; };
    // Returns at once, so a sleep requested through deps_ costs the tests no real time.
    deps_.sleep = [](milliseconds) -> Task<void> { co_return; };
  }

  // Both timestamps are fixed at 1000, so a later write by the pass can be told from an untouched
  // row. The session name is what gets matched against the bridge's list; the returned id finds
  // the row again.
  ManagedTask add_task(const std::string& session, TaskStatus status) {
    ManagedTask t = new_managed_task(TaskSpec{session, AgentProvider::Codex, "p", "/w", std::nullopt, {}});
    t.status = status;
    t.updated_at_ms = 1000;
    t.created_at_ms = 1000;
    EXPECT_TRUE(test::run_task(ioc_, store_->create_task(t)).ok());
    return t;
  }

  // Dereferences twice without checking, so the id must belong to a task that was stored.
  ManagedTask stored(const std::string& id) { return **test::run_task(ioc_, store_->get_task(id)); }

  milliseconds pass() { return test::run_task(ioc_, reconcile_pass(deps_, backoff_)); }

  test::ScopedTempDir dir_;
  boost::asio::io_context& ioc_ = test::shared_io_context();
  std::shared_ptr<SqliteTaskStore> store_;
  std::shared_ptr<EventBus> events_ = std::make_shared<EventBus>(512);
  ScriptedBridge bridge_;
  std::set<std::string> cache_;
  std::chrono::steady_clock::time_point cache_stamp_;
  int cache_refreshes_ = 0;
  std::set<std::string> in_flight_;
  ReconcileDeps deps_;
  milliseconds backoff_ = reconcile::kBackoffStart;
};

TEST_F(ReconcileTest, IdleStoreNeverAsksTheBridge) {
  // No reply is queued: with no tasks the pass has to return the idle pause before it reaches the
  // bridge.
  EXPECT_EQ(pass(), reconcile::kIdlePause);
  EXPECT_EQ(bridge_.calls, 0);
}

// Pairs a listed and an unlisted task for each of the three statuses. Listed ones end up Running,
// even from Stopping, because the session still exists; unlisted ones end up Stopped.
TEST_F(ReconcileTest, StatusTableAndEvents) {
  auto starting_listed = add_task("a", TaskStatus::Starting);
  auto starting_gone = add_task("b", TaskStatus::Starting);
  auto running_listed = add_task("c", TaskStatus::Running);
  auto running_gone = add_task("d", TaskStatus::Running);
  auto stopping_listed = add_task("e", TaskStatus::Stopping);
  auto stopping_gone = add_task("f", TaskStatus::Stopping);
  auto receiver = events_->subscribe_events();
  bridge_.replies.push_back(sessions({"a", "c", "e", "unmanaged"}));
  EXPECT_EQ(pass(), reconcile::kPassInterval);
  EXPECT_EQ(stored(starting_listed.id).status, TaskStatus::Running);
  EXPECT_EQ(stored(starting_gone.id).status, TaskStatus::Stopped);
  EXPECT_EQ(stored(running_listed.id).status, TaskStatus::Running);
  EXPECT_EQ(stored(running_listed.id).updated_at_ms, 1000);  // unchanged: no write
  EXPECT_EQ(stored(running_gone.id).status, TaskStatus::Stopped);
  EXPECT_EQ(stored(running_gone.id).detail, "");
  EXPECT_EQ(stored(stopping_listed.id).status, TaskStatus::Running);
  EXPECT_EQ(stored(stopping_gone.id).status, TaskStatus::Stopped);
  // Six tasks, five events: the one already Running and still listed changes nothing. The session
  // without a task adds no event but does enter the cache.
  EXPECT_EQ(events_->recent_events(100).size(), 5u);
  EXPECT_EQ(cache_, (std::set<std::string>{"a", "c", "e", "unmanaged"}));
}

TEST_F(ReconcileTest, BackoffDoublesOnBridgeErrorsAndResets) {
  add_task("a", TaskStatus::Running);
  std::vector<long> waits;
  for (int i = 0; i < 7; ++i) bridge_.replies.push_back(fail(BridgeError::closed()));
  for (int i = 0; i < 7; ++i) waits.push_back(pass().count());
  // The wait doubles from 750 to 12000; the next doubling would give 24000 and is capped at 15000.
  EXPECT_EQ(waits, (std::vector<long>{750, 1500, 3000, 6000, 12000, 15000, 15000}));
  bridge_.replies.push_back(sessions({"a"}));
  EXPECT_EQ(pass(), reconcile::kPassInterval);
  bridge_.replies.push_back(fail(BridgeError::closed()));
  // After one good answer the wait starts again at 750 instead of staying at 15000. The single
  // cache refresh below comes from that answer; the eight failures caused none.
  EXPECT_EQ(pass().count(), 750);
  EXPECT_EQ(cache_refreshes_, 1);
}

// A slow answer is as old as its question: the launcher judges the cache's
// age from the moment the bridge was asked, not from when it answered.
TEST_F(ReconcileTest, TheCacheIsStampedWhenTheBridgeWasAsked) {
  add_task("a", TaskStatus::Running);
  std::chrono::steady_clock::time_point asked;
  deps_.list_sessions = [&asked]() -> Task<Result<BridgePayload, BridgeError>> {
    asked = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(milliseconds(20));  // the bridge takes its time
    co_return sessions({"a"});
  };
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(pass(), reconcile::kPassInterval);
  EXPECT_EQ(cache_refreshes_, 1);
  EXPECT_GE(cache_stamp_, before);
  // A stamp taken after the answer would be at least 20 ms later than asked and break this upper
  // bound.
  EXPECT_LE(cache_stamp_, asked);
}

TEST_F(ReconcileTest, WrongPayloadLeavesTheCacheAlone) {
  add_task("a", TaskStatus::Running);
  // A successful reply of the wrong kind: the pass keeps its normal interval instead of backing
  // off, and the cached names are not replaced.
  bridge_.replies.push_back(BridgePayload(wsl_bridge::payload::Pong{}));
  EXPECT_EQ(pass(), reconcile::kPassInterval);
  EXPECT_EQ(cache_refreshes_, 0);
}

TEST_F(ReconcileTest, NeverDemotesATaskMovedOnOrStillStarting) {
  auto racing = add_task("a", TaskStatus::Starting);
  auto starting = add_task("b", TaskStatus::Starting);
  in_flight_.insert(starting.id);
  // The start job writes "running" after the bridge answered with a list
  // that did not have the session yet.
  deps_.list_sessions = [this, racing]() -> Task<Result<BridgePayload, BridgeError>> {
    // Changes the row while the pass is waiting for the bridge, so the Starting status it was
    // working from is out of date when the empty list arrives. The newer Running must survive.
    ManagedTask moved = racing;
    moved.status = TaskStatus::Running;
    moved.updated_at_ms = 2000;
    (void)co_await store_->update_task(moved);
    co_return sessions({});
  };
  EXPECT_EQ(pass(), reconcile::kPassInterval);
  EXPECT_EQ(stored(racing.id).status, TaskStatus::Running);
  // This session is missing from the list too; what spares the task is its id in in_flight_.
  EXPECT_EQ(stored(starting.id).status, TaskStatus::Starting);
  // Once no start job holds it, a task left "starting" is cleaned up.
  in_flight_.clear();
  // Lists "a" this time, so the second task is the one left without a session.
  deps_.list_sessions = []() -> Task<Result<BridgePayload, BridgeError>> { co_return sessions({"a"}); };
  pass();
  EXPECT_EQ(stored(starting.id).status, TaskStatus::Stopped);
}

}  // namespace
}  // namespace dz
