// A managed task from start to stop through the real task bridge, tmux and a
// fake agent: the task manager over the WSL runtime, the live supervisor and
// its pumps feeding the hub, and terminal control, wired as serve wires them.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <algorithm>

#include "live/live_hub.h"
#include "live/live_supervisor.h"
#include "live/screen_patch.h"
#include "tasks/task_manager.h"
#include "tasks/task_test_support.h"
#include "test_support/agent_world.h"
#include "test_support/run_task.h"
#include "wsl_bridge/bridge_client.h"
#include "wsl_bridge/runtime/control_runtime.h"
#include "wsl_bridge/runtime/wsl_task_runtime.h"

namespace dz {
namespace {

using namespace std::chrono_literals;
namespace bridge = wsl_bridge;

class ManagedTaskE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge::BridgeLaunchSpec spec = world_.bridge_spec();
    auto client = run(bridge::connect_bridge_client(std::move(spec)));
    ASSERT_TRUE(client.ok()) << client.error().display();
    client_ = *client;
    // The desktop's terminal emulator: runs the attach command on a
    // pseudo-terminal, as a real window would.
    bridge::TerminalHostOptions host;
    host.terminal = world_.fake_terminal().string();
    for (auto& [k, v] : world_.env()) {
      if (!v.empty()) host.env.emplace_back(k, v);
    }
    auto launcher = std::make_shared<bridge::WslTerminalLauncher>(std::nullopt, host);
    runtime_ = std::make_shared<bridge::WslTaskRuntime>(client_, launcher);
    manager_.emplace(runtime_, store_, bus_);
    control_.emplace(client_);
    boost::asio::co_spawn(ioc_, live::run_live_supervisor(store_, hub_, client_),
                          boost::asio::bind_cancellation_slot(stop_.slot(), boost::asio::detached));
  }
  void TearDown() override {
    run([&]() -> Task<void> {
      stop_.emit(boost::asio::cancellation_type::terminal);
      co_return;
    }());
  }

  template <class T>
  T run(Task<T> t) {
    return test::run_task(ioc_, std::move(t), 60s);
  }
  std::optional<ManagedTask> stored(const std::string& id) {
    auto t = run(store_->get_task(id));
    return t.ok() ? *t : std::nullopt;
  }
  bool wait_status(const std::string& id, TaskStatus status) {
    return run(test::eventually([&] {
      auto t = stored(id);
      return t && t->status == status;
    }));
  }

  // The screen a viewer rebuilds from the stream, and what kinds it saw.
  struct Viewer {
    std::u16string screen;
    std::vector<std::string> types;
    bool running = false;
    std::string text() const { return live::utf16_to_utf8(screen); }
  };
  bool watch(live::LiveSubscription& sub, Viewer& v, const std::function<bool()>& done) {
    return run([&]() -> Task<bool> {
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) co_return false;
        while (auto r = live::try_next_live_event(sub)) {
          if (r->kind != live::LiveRecv::Kind::Event) continue;
          const live::LiveEvent& e = *r->event;
          const json::Value::Object& d = *e.data.as_object();
          auto num = [&](const char* k) { return static_cast<std::size_t>(std::stoull(d.at(k).as_number()->text)); };
          v.types.push_back(e.type);
          if (e.type == live::kScreenSnapshot) {
            v.screen = live::utf8_to_utf16(*d.at("screen").as_string());
            v.running = *d.at("running").as_bool();
          } else if (e.type == live::kScreenPatch) {
            v.screen = v.screen.substr(0, num("start")) + live::utf8_to_utf16(*d.at("insert").as_string()) +
                       v.screen.substr(num("start") + num("deleteCount"));
          } else if (e.type == live::kSessionStatus) {
            v.running = *d.at("running").as_bool();
          }
        }
        if (!done()) co_await test::sleep_for(10ms);
      }
      co_return true;
    }());
  }

  boost::asio::io_context& ioc_ = test::shared_io_context();
  test::AgentWorld world_;
  std::shared_ptr<TaskStore> store_ = test::open_task_store(world_.root());
  EventBus bus_{512};
  live::LiveHub hub_;
  std::shared_ptr<bridge::BridgeClient> client_;
  std::shared_ptr<bridge::WslTaskRuntime> runtime_;
  std::optional<TaskManager> manager_;
  std::optional<bridge::ControlRuntime> control_;
  boost::asio::cancellation_signal stop_;
};

TEST_F(ManagedTaskE2eTest, StartWatchTypeOpenAndStop) {
  TaskSpec spec;
  spec.session = "codex-e2e";
  spec.provider = AgentProvider::Codex;
  spec.project_name = "e2e";
  spec.working_directory = world_.project("e2e").string();
  auto started = run(manager_->start_managed_task(spec, false));
  ASSERT_TRUE(started.ok()) << started.error().display();
  const ManagedTask task = started->task;

  // The task runs in its own tmux session.
  ASSERT_TRUE(wait_status(task.id, TaskStatus::Running)) << stored(task.id)->detail;
  EXPECT_TRUE(world_.tmux({"has-session", "-t", "=codex-e2e"}));

  // Its screen reaches a viewer: first a snapshot, then patches.
  auto sub = hub_.subscribe_live("codex-e2e", std::nullopt);
  ASSERT_TRUE(sub.ok());
  Viewer v;
  ASSERT_TRUE(watch(*sub, v, [&] { return v.text().find("codex ready") != std::string::npos; })) << v.text();
  ASSERT_FALSE(v.types.empty());
  EXPECT_EQ(v.types.front(), live::kScreenSnapshot);

  // Typed text and keys reach the agent, and its answer comes back as a patch.
  ASSERT_TRUE(run(control_->send_terminal_text(task, "hello agent")).ok());
  ASSERT_TRUE(run(control_->send_terminal_key(task, 0)).ok());  // enter
  ASSERT_TRUE(watch(*sub, v, [&] { return v.text().find("got:hello agent") != std::string::npos; })) << v.text();
  EXPECT_EQ(v.types.back(), live::kScreenPatch);
  ASSERT_TRUE(run(control_->set_terminal_size(task, 100, 30)).ok());

  // Opening shows the session in a terminal window (a client attaches).
  ASSERT_TRUE(run(manager_->open_managed_task(task.id)).ok());
  EXPECT_TRUE(run(test::eventually([&] { return !world_.tmux({"list-clients", "-t", "=codex-e2e"}).value_or("").empty(); })));

  // Stop ends the session and the task; the viewer sees it stop.
  ASSERT_TRUE(run(manager_->stop_managed_task(task.id)).ok());
  ASSERT_TRUE(wait_status(task.id, TaskStatus::Stopped)) << stored(task.id)->detail;
  EXPECT_FALSE(world_.tmux({"has-session", "-t", "=codex-e2e"}));
  const std::size_t seen_before_stop = v.types.size();
  ASSERT_TRUE(watch(*sub, v, [&] { return !v.running; }));
  EXPECT_NE(std::find(v.types.begin() + seen_before_stop, v.types.end(), live::kSessionStatus), v.types.end());
}

}  // namespace
}  // namespace dz
