// A daemon's local API in miniature for tests: real SQLite stores in a
// temporary directory, the real event bus, device registry, task manager and
// task launcher, and the real HTTP server with the routers and guards on a
// loopback port. Requests go through test::HttpClient over a socket.
//
// Compiled once in api_test_world.cc (dz_api_test_world); block_on is the
// one template.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "api/computer_policy.h"
#include "api/desktop_api.h"
#include "api/device_api.h"
#include "api/e2ee_api.h"
#include "api/event_api.h"
#include "api/http_server.h"
#include "api/http_test_client.h"
#include "api/live_terminal.h"
#include "api/router.h"
#include "api/task_api.h"
#include "api/terminal_api.h"
#include "devices/device_registry.h"
#include "e2ee_peer/peer_session_limits.h"
#include "events/event_bus.h"
#include "live/live_hub.h"
#include "platform/blake3.h"
#include "platform/clock.h"
#include "platform/runtime.h"
#include "secure_channel/e2ee_context.h"
#include "services/app_state.h"
#include "storage/device_store.h"
#include "storage/resume_credential_store.h"
#include "storage/task_store.h"
#include "task_launch/task_launcher.h"
#include "tasks/task_manager.h"
#include "tasks/task_runtime.h"
#include "test_support/test_support.h"

namespace dz::test {

/// A TaskStore that passes every operation to another one; tests override
/// the operation they want to slow down or break.
class ForwardingTaskStore : public TaskStore {
 public:
  explicit ForwardingTaskStore(std::shared_ptr<TaskStore> inner) : inner_(std::move(inner)) {}

  Task<Result<std::vector<ManagedTask>, TaskError>> list_tasks() override { return inner_->list_tasks(); }
  Task<Result<std::vector<ManagedTask>, TaskError>> list_active_tasks() override { return inner_->list_active_tasks(); }
  Task<Result<std::optional<ManagedTask>, TaskError>> get_task(std::string id) override {
    return inner_->get_task(std::move(id));
  }
  Task<Result<void, TaskError>> create_task(ManagedTask t) override { return inner_->create_task(std::move(t)); }
  Task<Result<void, TaskError>> update_task(ManagedTask t) override { return inner_->update_task(std::move(t)); }
  Task<Result<bool, TaskError>> update_task_if_unchanged(ManagedTask t, TaskStatus s, std::int64_t at) override {
    return inner_->update_task_if_unchanged(std::move(t), s, at);
  }
  Task<Result<std::uint64_t, TaskError>> prune_finished_tasks(std::int64_t cutoff) override {
    return inner_->prune_finished_tasks(cutoff);
  }
  std::optional<std::uint64_t> write_generation() const override { return inner_->write_generation(); }

 protected:
  const std::shared_ptr<TaskStore>& inner() const { return inner_; }

 private:
  std::shared_ptr<TaskStore> inner_;
};

/// One runtime for the whole test binary, never destroyed: detached task
/// jobs may still have store work on the blocking pool when a test ends, and
/// the pool posts its completion to this runtime.
Runtime& api_runtime();

/// Runs `task` on the shared runtime and waits for it (bounded by the
/// test's own timeout).
template <class T>
T block_on(Task<T> task) {
  std::promise<T> done;
  auto result = done.get_future();
  boost::asio::co_spawn(api_runtime().executor(), std::move(task), [&done](std::exception_ptr e, T value) {
    if (e) {
      done.set_exception(e);
    } else {
      done.set_value(std::move(value));
    }
  });
  return result.get();
}

/// A fixed wall clock for the process while alive.
class FixedClock {
 public:
  explicit FixedClock(std::int64_t ms) {
    now().store(ms);
    set_clock_source_for_test(&read);
  }
  ~FixedClock() { set_clock_source_for_test(nullptr); }
  void set(std::int64_t ms) { now().store(ms); }

 private:
  static std::atomic<std::int64_t>& now() {
    static std::atomic<std::int64_t> value{0};
    return value;
  }
  static std::int64_t read() { return now().load(); }
};

/// A task runtime whose outcome per operation is set by the test: succeed,
/// fail with a TaskError, or hold (complete only when released).
class ControlledRuntime final : public TaskRuntime {
 public:
  enum class Outcome { Succeed, Fail, Hold };
  std::atomic<Outcome> start{Outcome::Succeed};
  std::atomic<Outcome> stop{Outcome::Succeed};
  std::atomic<Outcome> open{Outcome::Succeed};

  Task<Result<void, TaskError>> start_runtime_task(const ManagedTask&) override;
  Task<Result<void, TaskError>> stop_runtime_task(const ManagedTask&) override;
  Task<Result<void, TaskError>> open_runtime_terminal(const ManagedTask&) override;

 private:
  static Task<Result<void, TaskError>> answer(const std::atomic<Outcome>& outcome, std::string op);
};

struct ApiWorldOptions {
  std::shared_ptr<TaskRuntime> runtime;  // UnattachedTaskRuntime when null
  std::optional<std::string> token;
  CodexPermissionMode policy = CodexPermissionMode::Inherit;
  std::shared_ptr<relay::RelaySettings> relay;
  /// The attached task bridge; none attached when null.
  std::shared_ptr<wsl_bridge::BridgeClient> bridge;
  /// False: the routes get no live hub (the live view's unusable state).
  bool live_hub = true;
  /// Decorators around the real stores, for injected faults.
  std::function<std::shared_ptr<TaskStore>(std::shared_ptr<TaskStore>)> wrap_tasks;
  std::function<std::shared_ptr<DeviceStore>(std::shared_ptr<DeviceStore>)> wrap_devices;
  std::function<std::shared_ptr<ResumeCredentialStore>(std::shared_ptr<ResumeCredentialStore>)> wrap_credentials;
  std::function<std::shared_ptr<IdentityStore>(std::shared_ptr<IdentityStore>)> wrap_identity;
  api::EventApiOptions events;
  api::E2eeSessionOptions e2ee_sessions;
  PeerSessionLimitOptions peer_limits;
  api::HttpServerOptions http;
};

class ApiWorld {
 public:
  explicit ApiWorld(ApiWorldOptions options = {});
  ~ApiWorld();
  ApiWorld(const ApiWorld&) = delete;
  ApiWorld& operator=(const ApiWorld&) = delete;

  std::uint16_t port() const;
  /// Connections holding one of the door's places.
  std::size_t open_connections() const;
  /// The desktop identity's file under the world's state directory.
  std::filesystem::path identity_path() const { return dir_.path() / "state" / "identity.dpapi"; }
  std::unique_ptr<HttpClient> client() const { return std::make_unique<HttpClient>(port()); }

  /// Applies a device command through the registry; the record it yields.
  DeviceRecord device(DeviceCommand command);
  /// Stores a task as it is, bypassing the task manager.
  void put_task(const ManagedTask& task);
  std::optional<ManagedTask> task(const std::string& id);
  /// Polls the store until the task has `status` (bounded).
  bool wait_for_status(const std::string& id, TaskStatus status,
                       std::chrono::milliseconds limit = std::chrono::seconds(20));

  AppState state;

 private:
  ScopedTempDir dir_;
  std::shared_ptr<api::HttpServer> server_;
};

/// A codex task in project "app" at "/w/app", created and updated at `at`.
ManagedTask stored_task(const std::string& id, const std::string& session, TaskStatus status, std::int64_t at);

/// The error envelope as the API writes it.
std::string envelope(const std::string& code, const std::string& message);

/// One top-level member of a JSON object body: a string's text, anything
/// else as compact JSON (objects with sorted keys); "<missing>" when absent.
std::string member_text(const std::string& body, const std::string& key);

/// The JSON content type header, for request bodies.
std::vector<std::pair<std::string, std::string>> json_headers(
    std::vector<std::pair<std::string, std::string>> more = {});

}  // namespace dz::test
