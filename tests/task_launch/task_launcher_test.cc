/*
 * Tests launching a task in two steps: prepare checks the request and picks the session name,
 * commit starts the task. The launch lock is held from a successful prepare until its commit, so
 * two launches cannot choose the same name. The launcher works over a task manager with a store in
 * a temporary directory and a scripted runtime. Names are checked against unfinished tasks and,
 * when a bridge client is given, also against the sessions reported by the bridge or by a recent
 * cache.
 */
#include "task_launch/task_launcher.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tasks/task_test_support.h"
#include "test_support/agent_world.h"
#include "test_support/run_task.h"
#include "wsl_bridge/bridge_client.h"

namespace dz {
namespace {

using namespace std::chrono_literals;
namespace bridge = wsl_bridge;
using Kind = TaskLaunchError::Kind;

// Launchers built by one test share manager_, and with it the launch lock and the stored tasks.
class TaskLauncherTest : public ::testing::Test {
 protected:
  TaskLauncherTest()
      : store_(test::open_task_store(dir_.path())),
        manager_(std::make_shared<test::ScriptedRuntime>(), store_, bus_) {}

  template <class T>
  T run(Task<T> t) {
    // Drives the shared io_context until `t` is finished, so the test body itself stays
    // synchronous.
    return test::run_task(ioc_, std::move(t));
  }

  // With the default null client no bridge is asked, and names have to be unique among the
  // manager's tasks alone.
  TaskLauncher launcher(CodexPermissionMode policy = CodexPermissionMode::Inherit,
                        std::shared_ptr<bridge::BridgeClient> client = nullptr) {
    return TaskLauncher(manager_, policy, std::move(client));
  }

  static TaskLaunchRequest request(std::string dir, AgentProvider provider = AgentProvider::Codex) {
    TaskLaunchRequest r;
    r.working_directory = std::move(dir);
    r.provider = provider;
    return r;
  }

  // prepare then commit; the started task or the launch error.
  Result<StartedTask, TaskLaunchError> launch(TaskLauncher& l, TaskLaunchRequest r) {
    // The closure captures by reference and is a temporary, which lives until the end of this full
    // expression. That is long enough because run() returns after the coroutine has finished;
    // keeping the Task and running it later would leave its captures dangling.
    return run([&]() -> Task<Result<StartedTask, TaskLaunchError>> {
      auto prepared = co_await l.prepare_task_launch(std::move(r));
      // A refused prepare returns its error directly and commit is not reached.
      if (!prepared) co_return std::move(prepared).failure();
      co_return co_await l.commit_task_launch(std::move(*prepared));
    }());
  }

  std::shared_ptr<bridge::BridgeClient> connect(const test::AgentWorld& world) {
    bridge::BridgeLaunchSpec spec = world.bridge_spec();
    auto client = run(bridge::connect_bridge_client(std::move(spec)));
    // ASSERT cannot be used in a function that returns a value, so a failed connection is recorded
    // and gives null, which the caller has to check.
    EXPECT_TRUE(client.ok()) << client.error().display();
    return client.ok() ? *client : nullptr;
  }

  // Declaration order matters from here on: store_ is opened inside dir_, and manager_ is built
  // from store_ and bus_. Members are initialised in this order and destroyed in reverse.
  boost::asio::io_context& ioc_ = test::shared_io_context();
  test::ScopedTempDir dir_;
  EventBus bus_{512};
  std::shared_ptr<TaskStore> store_;
  TaskManager manager_;
};

TEST_F(TaskLauncherTest, NamesAreUniqueAmongUnfinishedTasks) {
  TaskLauncher l = launcher();
  auto first = launch(l, request("/home/u/My Project!"));
  ASSERT_TRUE(first.ok()) << first.error().debug();
  // The session name is a slug, while the project name and folder keep the request's spelling.
  EXPECT_EQ(first->task.spec.session, "codex-my-project");
  EXPECT_EQ(first->task.spec.project_name, "My Project!");
  EXPECT_EQ(first->task.spec.working_directory, "/home/u/My Project!");
  auto second = launch(l, request("/home/u/My Project!"));
  ASSERT_TRUE(second.ok());
  // The first task is still unfinished and holds the plain name, so the second gets the first
  // suffix.
  EXPECT_EQ(second->task.spec.session, "codex-my-project-2");
}

TEST_F(TaskLauncherTest, RequestChecks) {
  TaskLauncher l = launcher();
  struct Case {
    const char* what;
    TaskLaunchRequest req;
    // With no value here the launch must succeed, and `project` is then compared with the stored
    // project name. For refused cases `project` is not looked at.
    std::optional<Kind> refused;  // none: accepted
    std::string project = "";
  };
  auto named = [](std::string dir, std::optional<std::string> name) {
    TaskLaunchRequest r = request(std::move(dir));
    r.display_name = std::move(name);
    return r;
  };
  auto resumed = [](AgentProvider p, std::string text) {
    TaskLaunchRequest r = request("/w/resume", p);
    r.resume_command = std::move(text);
    return r;
  };
  // Each of these characters takes three bytes in UTF-8. 80 of them are accepted at 240 bytes and
  // one more character is refused, so the limit counts characters. The folder limit counts bytes:
  // "/" plus 4096 letters is one too many.
  std::string chinese80;
  for (int i = 0; i < 80; ++i) chinese80 += "名";
  Case cases[] = {
      {"relative folder", request("proj"), Kind::InvalidProjectFolder},
      {"empty folder", request(""), Kind::InvalidProjectFolder},
      {"line feed in folder", request("/w/a\nb"), Kind::InvalidProjectFolder},
      {"folder over 4096 bytes", request("/" + std::string(4096, 'a')), Kind::InvalidProjectFolder},
      {"blank display name is absent", named("/w/blank", "  \u3000 "), std::nullopt, "blank"},
      {"display name is trimmed", named("/w/trim", " Mine "), std::nullopt, "Mine"},
      {"right-to-left override", named("/w/rlo", "evil\u202Etxt"), Kind::InvalidSessionName},
      {"C1 control", named("/w/c1", "a\u0085b"), Kind::InvalidSessionName},
      {"80 Chinese characters (240 bytes)", named("/w/zh", chinese80), std::nullopt, chinese80},
      {"81 characters", named("/w/zh81", chinese80 + "x"), Kind::InvalidSessionName},
      {"resume command that does not parse", resumed(AgentProvider::Codex, "codex --frobnicate"),
       Kind::InvalidResumeCommand},
      {"resume command of another agent", resumed(AgentProvider::Claude, "codex resume --last"),
       Kind::InvalidResumeCommand},
  };
  // A non-const reference, because the request is moved out of the case.
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = launch(l, std::move(c.req));
    if (c.refused) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind, *c.refused);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().debug();
      EXPECT_EQ(r->task.spec.project_name, c.project);
    }
  }
  // The spaces around an accepted resume command are removed before it is stored.
  auto resume = launch(l, resumed(AgentProvider::Codex, "  codex resume --last "));
  ASSERT_TRUE(resume.ok()) << resume.error().debug();
  EXPECT_EQ(resume->task.spec.resume_command, "codex resume --last");
}

TEST_F(TaskLauncherTest, BadRequestsAreRefusedWithoutWaitingForTheLock) {
  TaskLauncher l = launcher();
  auto outcome = run([&]() -> Task<Result<PreparedTaskLaunch, TaskLaunchError>> {
    // This coroutine holds the lock while it awaits prepare. If prepare took the lock before
    // checking the folder, it would wait for its own caller and the test would hang.
    AsyncMutexGuard held = co_await manager_.launch_lock()->lock();
    co_return co_await l.prepare_task_launch(request("relative/path"));
  }());
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().code(), "invalid_project_folder");
}

TEST_F(TaskLauncherTest, FullAccessPolicyAppliesOnlyToCodex) {
  TaskLauncher l = launcher(CodexPermissionMode::FullAccess);
  auto codex = launch(l, request("/w/a", AgentProvider::Codex));
  // The same folder serves both launches; the provider prefixes alone keep the session names
  // apart.
  auto claude = launch(l, request("/w/a", AgentProvider::Claude));
  ASSERT_TRUE(codex.ok() && claude.ok());
  EXPECT_EQ(codex->task.spec.codex_permission_mode, CodexPermissionMode::FullAccess);
  EXPECT_EQ(claude->task.spec.codex_permission_mode, CodexPermissionMode::Inherit);
  // The mode is looked up for each launch, so the change applies to the next Codex task without a
  // new launcher.
  run(l.set_codex_permission_mode(CodexPermissionMode::Inherit));
  EXPECT_EQ(run(l.current_codex_permission_mode()), CodexPermissionMode::Inherit);
  auto later = launch(l, request("/w/b"));
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(later->task.spec.codex_permission_mode, CodexPermissionMode::Inherit);
}

TEST_F(TaskLauncherTest, ASecondLaunchWaitsForTheFirstCommit) {
  TaskLauncher l = launcher();
  // Declared outside the coroutine because the spawned one writes its result here and the checks
  // after run() read it.
  std::optional<Result<PreparedTaskLaunch, TaskLaunchError>> second;
  run([&]() -> Task<void> {
    auto first = co_await l.prepare_task_launch(request("/w/same"));
    EXPECT_TRUE(first.ok());
    // Spawned rather than awaited: awaiting it here would block before the commit that lets it go
    // on.
    boost::asio::co_spawn(
        ioc_, [&]() -> Task<void> { second.emplace(co_await l.prepare_task_launch(request("/w/same"))); },
        boost::asio::detached);
    // The pause gives the second prepare time to run up to the lock. Without the lock it would
    // finish here and choose "codex-same" as well.
    co_await test::sleep_for(30ms);
    EXPECT_FALSE(second.has_value());
    EXPECT_TRUE((co_await l.commit_task_launch(std::move(*first))).ok());
    EXPECT_TRUE(co_await test::eventually([&] { return second.has_value(); }));
  }());
  ASSERT_TRUE(second->ok());
  // By the time the second prepare gets the lock, the first task is stored and holds the plain
  // name.
  EXPECT_EQ((*second)->spec.session, "codex-same-2");
}

TEST_F(TaskLauncherTest, BridgeSessionsAreTakenUnlessAFreshCacheAnswers) {
  test::AgentWorld world;
  // This session exists in tmux but not in the task store, so a launcher that looked at its tasks
  // alone would choose "codex-proj".
  ASSERT_TRUE(world.tmux({"new-session", "-d", "-s", "codex-proj", "sleep 600"}));
  auto client = connect(world);
  ASSERT_TRUE(client);
  TaskLauncher l = launcher(CodexPermissionMode::Inherit, client);

  // A stale (never filled) cache: the bridge is asked and its session taken.
  auto first = launch(l, request("/w/proj"));
  ASSERT_TRUE(first.ok()) << first.error().debug();
  EXPECT_EQ(first->task.spec.session, "codex-proj-2");

  // The bridge goes away. A fresh cache answers in its place...
  run(bridge::shutdown_bridge_client(client));
  // With the client shut down, the "-2" below can come from the cache alone, as no task holds
  // "codex-other" either.
  run(l.replace_session_cache({"codex-other"}, std::chrono::steady_clock::now()));
  auto cached = launch(l, request("/w/other"));
  ASSERT_TRUE(cached.ok()) << cached.error().debug();
  EXPECT_EQ(cached->task.spec.session, "codex-other-2");

  // ...an old one does not, and the launch fails.
  run(l.replace_session_cache({}, std::chrono::steady_clock::now() - 2100ms));
  auto stale = launch(l, request("/w/third"));
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().code(), "wsl_bridge_unavailable");
}

// A wrapped TaskError keeps a code of its own per variant instead of sharing one, and its debug
// text nests the inner error inside "Task(...)". The launcher's own kinds print their bare name.
TEST(TaskLaunchErrorTest, EveryVariantHasItsCode) {
  struct Case {
    TaskLaunchError error;
    std::string_view code;
    std::string debug;
  } cases[] = {
      {TaskLaunchError::from(TaskError::not_found()), "task_not_found", "Task(NotFound)"},
      {TaskLaunchError::from(TaskError::duplicate_session()), "duplicate_session", "Task(DuplicateSession)"},
      {TaskLaunchError::from(TaskError::runtime("x")), "task_runtime_failed", "Task(Runtime(\"x\"))"},
      {TaskLaunchError::from(TaskError::persistence("x")), "task_persistence_failed", "Task(Persistence(\"x\"))"},
      {TaskLaunchError::of(Kind::InvalidProjectFolder), "invalid_project_folder", "InvalidProjectFolder"},
      {TaskLaunchError::of(Kind::InvalidResumeCommand), "invalid_resume_command", "InvalidResumeCommand"},
      {TaskLaunchError::of(Kind::InvalidSessionName), "invalid_session_name", "InvalidSessionName"},
      {TaskLaunchError::of(Kind::WslBridgeUnavailable), "wsl_bridge_unavailable", "WslBridgeUnavailable"},
      {TaskLaunchError::of(Kind::InvalidBridgeResponse), "invalid_bridge_response", "InvalidBridgeResponse"},
      {TaskLaunchError::of(Kind::SessionNameExhausted), "session_name_exhausted", "SessionNameExhausted"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_FALSE(c.error.display().empty());
  }
  // For a wrapped error the display text is the inner message, without a prefix from the launcher.
  EXPECT_EQ(TaskLaunchError::from(TaskError::runtime("x")).display(), "task runtime failed: x");
}

}  // namespace
}  // namespace dz
