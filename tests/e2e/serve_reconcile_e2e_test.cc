// `serve` with the real bridge and tmux: a session killed behind the
// daemon's back turns its task "stopped" within a pass or two, and a stop
// lets the bridge clean up after itself.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "e2e/serve_world.h"
#include "storage/task_store.h"
#include "test_support/agent_world.h"
#include "test_support/run_task.h"
#include "test_support/subprocess.h"

namespace dz {
namespace {

using namespace std::chrono_literals;

std::optional<TaskStatus> status_of(SqliteTaskStore& store, const std::string& id) {
  auto t = test::run_task(test::shared_io_context(), store.get_task(id));
  if (!t || !*t) return std::nullopt;
  return (*t)->status;
}

TEST(ServeReconcileE2e, KilledSessionTurnsItsTaskStopped) {
  test::AgentWorld world;
  const std::filesystem::path state = world.root() / "state";
  auto opened = SqliteTaskStore::open(state / "tavrin.db");
  ASSERT_TRUE(opened.ok());
  SqliteTaskStore store = std::move(*opened);

  // A task the daemon believes running, and its session, started by hand.
  ManagedTask task = new_managed_task(
      TaskSpec{"codex-reconcile", AgentProvider::Codex, "p", world.project("p").string(), std::nullopt, {}});
  task.status = TaskStatus::Running;
  ASSERT_TRUE(test::run_task(test::shared_io_context(), store.create_task(task)).ok());
  ASSERT_TRUE(world.tmux({"new-session", "-d", "-s", "codex-reconcile", "sleep", "600"}));

  test::RunOptions options = test::serve_run_options(world);
  test::ChildProcess daemon(test::bin_dir() / "diverez",
                            {"serve", "--bind", "127.0.0.1:0", "--state-dir", state.string(), "--bridge-program",
                             (test::bin_dir() / "tavrin-wsl-bridge").string()},
                            options);
  ASSERT_TRUE(daemon.wait_for_output("version=1.0.52", 30s)) << daemon.err();

  // While the session lives, the task stays running.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(status_of(store, task.id), TaskStatus::Running);

  ASSERT_TRUE(world.tmux({"kill-session", "-t", "=codex-reconcile"}));
  auto deadline = std::chrono::steady_clock::now() + 20s;  // generous for a loaded CI machine
  std::optional<TaskStatus> seen;
  while (std::chrono::steady_clock::now() < deadline) {
    seen = status_of(store, task.id);
    if (seen == TaskStatus::Stopped) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(seen, TaskStatus::Stopped);
  daemon.send_signal(SIGINT);
  EXPECT_EQ(daemon.wait(10s).status, 0) << daemon.err();
}

// The bridge made a runtime folder under XDG_RUNTIME_DIR; a stop of the
// daemon asks it to end, so it removes the folder instead of being killed
// with it in place.
TEST(ServeReconcileE2e, StopLeavesNoBridgeRuntimeFolderBehind) {
  test::AgentWorld world;
  const std::filesystem::path run = world.root() / "run";
  auto bridge_folders = [&] {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(run)) {
      if (entry.path().filename().string().rfind("tavrin-bridge-", 0) == 0) ++n;
    }
    return n;
  };
  test::ChildProcess daemon(test::bin_dir() / "diverez",
                            {"serve", "--bind", "127.0.0.1:0", "--state-dir", (world.root() / "state").string(),
                             "--bridge-program", (test::bin_dir() / "tavrin-wsl-bridge").string()},
                            test::serve_run_options(world));
  ASSERT_TRUE(daemon.wait_for_output("version=1.0.52", 30s)) << daemon.err();
  EXPECT_EQ(bridge_folders(), 1u);
  daemon.send_signal(SIGINT);
  EXPECT_EQ(daemon.wait(20s).status, 0) << daemon.err();
  EXPECT_EQ(bridge_folders(), 0u);
}

}  // namespace
}  // namespace dz
