/*
 * Runs the live supervisor as a detached coroutine beside the test and checks what reaches the hub
 * and the pump registry. One test uses real tmux sessions, the other a scripted bridge. The store
 * feeds the supervisor tasks, and a viewer rebuilds the screen from the hub's events. Everything
 * shares one io_context, so the supervisor and its pumps advance only while the fixture's run()
 * drives a task. A test therefore connects a bridge, stores its tasks, starts the supervisor, and
 * then waits through watch() or a sleep.
 */
#include "live/live_supervisor.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "live/screen_patch.h"
#include "tasks/task_test_support.h"
#include "test_support/agent_world.h"
#include "test_support/run_task.h"
#include "wsl_bridge/bridge_client.h"

namespace dz::live {
namespace {

using namespace std::chrono_literals;
namespace bridge = wsl_bridge;

// What a viewer sees: the screen rebuilt from snapshots and patches, and
// the running flag from status events.
struct Viewer {
  std::u16string screen;
  bool running = false;
  // Latched by a status event that says not running, and never cleared. A snapshot that says so
  // changes only `running`.
  bool stopped_event = false;

  // Patch positions count UTF-16 units, which is why the screen is held in that form. Each patch
  // applies to the screen left by the event before it, so order matters: on "abc", start 2,
  // deleteCount 0 and insert "X" give "abXc". A start past the end makes substr throw.
  void apply(const LiveEvent& e) {
    const json::Value::Object& d = *e.data.as_object();
    auto num = [&](const char* k) { return static_cast<std::size_t>(std::stoull(d.at(k).as_number()->text)); };
    if (e.type == kScreenSnapshot) {
      screen = utf8_to_utf16(*d.at("screen").as_string());
      running = *d.at("running").as_bool();
    } else if (e.type == kScreenPatch) {
      screen = screen.substr(0, num("start")) + utf8_to_utf16(*d.at("insert").as_string()) +
               screen.substr(num("start") + num("deleteCount"));
    } else if (e.type == kSessionStatus) {
      running = *d.at("running").as_bool();
      if (!running) stopped_event = true;
    }
  }
  bool shows(const std::string& text) const { return utf16_to_utf8(screen).find(text) != std::string::npos; }
};

class LiveSupervisorTest : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so the supervisor is cancelled while the hub and the
  // signal still exist, even when an ASSERT left the test early.
  ~LiveSupervisorTest() override { stop_supervisor(); }

  template <class T>
  T run(Task<T> t) {
    return test::run_task(ioc_, std::move(t));
  }

  // Returns null on failure, because ASSERT macros cannot be used in a function that returns a
  // value. Callers must assert on the result.
  std::shared_ptr<bridge::BridgeClient> connect(bridge::BridgeLaunchSpec spec) {
    auto client = run(bridge::connect_bridge_client(std::move(spec)));
    EXPECT_TRUE(client.ok()) << client.error().display();
    return client.ok() ? *client : nullptr;
  }

  // Only stores a task in the given state; it starts no session.
  ManagedTask put(std::string session, TaskStatus status) {
    TaskSpec spec;
    spec.session = std::move(session);
    spec.provider = AgentProvider::Codex;
    spec.working_directory = world_.project("p").string();
    ManagedTask t = new_managed_task(spec);
    t.status = status;
    EXPECT_TRUE(run(store_->create_task(t)).ok());
    return t;
  }

  // Call at most once per test: a cancellation slot holds one handler, so a second coroutine would
  // displace the first and leave it without a way to be stopped.
  void start_supervisor(std::shared_ptr<bridge::BridgeClient> client) {
    boost::asio::co_spawn(ioc_, run_live_supervisor(store_, hub_, std::move(client), registry_),
                          boost::asio::bind_cancellation_slot(stop_.slot(), boost::asio::detached));
  }
  void stop_supervisor() {
    run([&]() -> Task<void> {
      // Terminal is the cancellation type that a spawned coroutine accepts by default.
      stop_.emit(boost::asio::cancellation_type::terminal);
      co_return;
    }());
  }

  // Feeds the viewer until `done` holds (or 20 s pass).
  bool watch(LiveSubscription& sub, Viewer& v, const std::function<bool()>& done) {
    // The closure is a temporary that the coroutine refers to, which works because run() finishes
    // the task before the full expression ends.
    return run([&]() -> Task<bool> {
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) co_return false;
        while (auto r = try_next_live_event(sub)) {
          if (r->kind == LiveRecv::Kind::Event) v.apply(*r->event);
        }
        // The sleep is the only suspension in this loop. Without it the supervisor and the pumps,
        // on the same context, would never get to publish anything.
        if (!done()) co_await test::sleep_for(10ms);
      }
      co_return true;
    }());
  }

  boost::asio::io_context& ioc_ = test::shared_io_context();
  test::AgentWorld world_;
  std::shared_ptr<test::HookedTaskStore> store_ =
      std::make_shared<test::HookedTaskStore>(test::open_task_store(world_.root()));
  LiveHub hub_;
  std::shared_ptr<LivePumpRegistry> registry_ = std::make_shared<LivePumpRegistry>();
  boost::asio::cancellation_signal stop_;
};

TEST_F(LiveSupervisorTest, PumpsRunningSessionsIntoTheHubUntilTheyStop) {
  auto client = connect(world_.bridge_spec());
  ASSERT_TRUE(client);
  ManagedTask task = put("codex-live", TaskStatus::Running);
  bridge::BridgeCommand start = bridge::command::StartSession{task.spec};
  ASSERT_TRUE(run(bridge::send_bridge_request(client, std::move(start))).ok());
  // A stopping task with a session of its own: kept in the hub, not pumped.
  put("codex-stopping", TaskStatus::Stopping);
  ASSERT_TRUE(world_.tmux({"new-session", "-d", "-s", "codex-stopping", "sleep 600"}));
  ASSERT_TRUE(hub_.update_live_screen("codex-stopping", "as it was", true).ok());

  // Subscribed before the supervisor starts, so no pump can publish ahead of the viewer.
  auto sub = hub_.subscribe_live("codex-live", std::nullopt);
  ASSERT_TRUE(sub.ok());
  start_supervisor(client);
  Viewer v;
  ASSERT_TRUE(watch(*sub, v, [&] { return v.shows("codex ready"); })) << utf16_to_utf8(v.screen);
  EXPECT_TRUE(v.running);
  EXPECT_EQ(store_->prunes, 1);  // once, before the first scan

  // The "=" makes tmux match the session name exactly rather than by prefix, and the colon turns
  // it into a pane target.
  ASSERT_TRUE(world_.tmux({"send-keys", "-t", "=codex-live:", "hello pump", "Enter"}));
  ASSERT_TRUE(watch(*sub, v, [&] { return v.shows("got:hello pump"); })) << utf16_to_utf8(v.screen);

  // Several ticks later there is still exactly one pump, and none for the
  // stopping task, whose hub entry survives the pruning.
  run(test::sleep_for(kLiveSupervisorInterval * 3));
  EXPECT_EQ(run(registry_->snapshot()), (std::set<std::string>{"codex-live"}));
  EXPECT_EQ(hub_.session_count(), 2u);
  // Resumes from 1, the update made by hand above. An empty replay shows that nothing was
  // published for this session since.
  auto frozen = hub_.subscribe_live("codex-stopping", 1);
  ASSERT_TRUE(frozen.ok());
  EXPECT_EQ(frozen->pending_replay(), 0u);

  // The session ends: a last screen marked stopped, and the pump goes.
  ASSERT_TRUE(world_.tmux({"kill-session", "-t", "=codex-live"}));
  ASSERT_TRUE(watch(*sub, v, [&] { return v.stopped_event; }));
  EXPECT_FALSE(v.running);
  // The stopped event can arrive before the pump has left the registry, so this polls instead of
  // checking once.
  EXPECT_TRUE(run(test::eventually([&]() {
    return !registry_->sessions.contains("codex-live");  // single-threaded context: no race
  })));
}

TEST_F(LiveSupervisorTest, AWrongCaptureReplyIsRetriedAfterAPause) {
  const auto log = world_.root() / "requests.log";
  bridge::BridgeLaunchSpec spec =
      bridge::direct_bridge_command((test::bin_dir() / "wsl_task_runtime_test_bridge").string());
  // Every capture gets a well-formed reply of the wrong type, and the log records the requests so
  // that they can be counted.
  spec.envs = {{"SCRIPT_capture_screen", R"(payload:{"type":"pong","data":{"version":"v"}})"},
               {"SCRIPT_LOG", log.string()}};
  auto client = connect(std::move(spec));
  ASSERT_TRUE(client);
  put("codex-x", TaskStatus::Starting);
  start_supervisor(client);
  // Attempts at about 0, 900 and 1800 ms fit in this window; a fourth would come at about 2700 ms.
  run(test::sleep_for(2000ms));
  std::string lines = test::read_file(log);
  std::size_t captures = 0;
  for (std::size_t at = 0; (at = lines.find("\"capture_screen\"", at)) != std::string::npos; ++at) ++captures;
  // One at once, then one per 900 ms pause: 3 in two seconds (allowing for
  // a slow machine), not a busy loop.
  EXPECT_GE(captures, 1u);
  EXPECT_LE(captures, 3u);
  // The pump is still registered after the wrong replies.
  EXPECT_EQ(run(registry_->snapshot()), (std::set<std::string>{"codex-x"}));
}

}  // namespace
}  // namespace dz::live
