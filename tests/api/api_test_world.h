// A daemon's local API in miniature for tests: real SQLite stores in a
// temporary directory, the real event bus, device registry, task manager and
// task launcher, and the real HTTP server with the routers and guards on a
// loopback port. Requests go through test::HttpClient over a socket.
//
// Header-only; the test binary links dz_api.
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
#include "daemon/state/app_state.h"
#include "devices/device_registry.h"
#include "events/event_bus.h"
#include "live/live_hub.h"
#include "platform/blake3.h"
#include "platform/clock.h"
#include "platform/runtime.h"
#include "secure_channel/e2ee_context.h"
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
inline Runtime& api_runtime() {
  static auto* runtime = new Runtime(2);
  return *runtime;
}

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

  Task<Result<void, TaskError>> start_runtime_task(const ManagedTask&) override { return answer(start, "start"); }
  Task<Result<void, TaskError>> stop_runtime_task(const ManagedTask&) override { return answer(stop, "stop"); }
  Task<Result<void, TaskError>> open_runtime_terminal(const ManagedTask&) override { return answer(open, "open"); }

 private:
  static Task<Result<void, TaskError>> answer(const std::atomic<Outcome>& outcome, std::string op) {
    switch (outcome.load()) {
      case Outcome::Succeed: co_return Result<void, TaskError>{};
      case Outcome::Fail: co_return fail(TaskError::runtime(op + " refused"));
      case Outcome::Hold: {
        // Longer than any test waits; the runtime outlives the test binary's
        // tests, so the job simply never finishes.
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
        co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        co_return fail(TaskError::runtime(op + " held"));
      }
    }
    co_return Result<void, TaskError>{};
  }
};

struct ApiWorldOptions {
  std::shared_ptr<TaskRuntime> runtime;  // UnattachedTaskRuntime when null
  std::optional<std::string> token;
  CodexPermissionMode policy = CodexPermissionMode::Inherit;
  std::shared_ptr<relay::RelaySettings> relay;
  /// The attached task bridge; none attached when null.
  std::shared_ptr<wsl_bridge::BridgeClient> bridge;
  /// Decorators around the real stores, for injected faults.
  std::function<std::shared_ptr<TaskStore>(std::shared_ptr<TaskStore>)> wrap_tasks;
  std::function<std::shared_ptr<DeviceStore>(std::shared_ptr<DeviceStore>)> wrap_devices;
  std::function<std::shared_ptr<ResumeCredentialStore>(std::shared_ptr<ResumeCredentialStore>)> wrap_credentials;
  std::function<std::shared_ptr<IdentityStore>(std::shared_ptr<IdentityStore>)> wrap_identity;
  api::EventApiOptions events;
  api::E2eeSessionOptions e2ee_sessions;
};

class ApiWorld {
 public:
  explicit ApiWorld(ApiWorldOptions options = {}) {
    auto db = dir_.path() / "tavrin.db";
    auto device_store = SqliteDeviceStore::open(db);
    auto task_store = SqliteTaskStore::open(db);
    auto credential_store = SqliteResumeCredentialStore::open(db);
    if (!device_store || !task_store || !credential_store) {
      ADD_FAILURE() << "stores did not open";
      return;
    }
    std::shared_ptr<DeviceStore> devices = std::make_shared<SqliteDeviceStore>(std::move(*device_store));
    std::shared_ptr<TaskStore> tasks = std::make_shared<SqliteTaskStore>(std::move(*task_store));
    if (options.wrap_devices) devices = options.wrap_devices(devices);
    if (options.wrap_tasks) tasks = options.wrap_tasks(tasks);
    std::shared_ptr<ResumeCredentialStore> credentials =
        std::make_shared<SqliteResumeCredentialStore>(std::move(*credential_store));
    if (options.wrap_credentials) credentials = options.wrap_credentials(credentials);
    state.resume_credentials = credentials;
    std::shared_ptr<TaskRuntime> runtime = options.runtime;
    if (!runtime) runtime = std::make_shared<UnattachedTaskRuntime>();

    state.events = std::make_shared<EventBus>(512);
    state.devices = std::make_shared<DeviceRegistry>(devices, *state.events);
    state.tasks = std::make_shared<TaskManager>(runtime, tasks, *state.events);
    state.launcher = std::make_shared<TaskLauncher>(*state.tasks, options.policy, nullptr);
    std::shared_ptr<IdentityStore> identities =
        std::make_shared<DpapiIdentityStore>(identity_path(), SecretStore(dir_.path() / "keys"));
    if (options.wrap_identity) identities = options.wrap_identity(identities);
    auto keypair = identities->load_or_create_identity();
    if (!keypair) {
      ADD_FAILURE() << "no identity: " << keypair.error().debug();
      return;
    }
    E2eeContext::Parts parts{std::move(*keypair), identities, new_local_route_id(),
                             local_session_url_for("127.0.0.1:0"), options.relay};
    state.e2ee = std::make_shared<E2eeContext>(std::move(parts));
    state.live = std::make_shared<live::LiveHub>();
    state.bridge = options.bridge;

    api::Router router = api::desktop_api_router(state);
    router.merge(api::device_api_router(state));
    router.merge(api::event_api_router(state, options.events));
    router.merge(api::task_api_router(state));
    router.merge(api::computer_policy_router(state));
    router.merge(api::terminal_api_router(state));
    router.merge(api::live_terminal_router(state));
    router.merge(api::e2ee_api_router(state, options.e2ee_sessions));
    std::optional<Blake3Digest> digest;
    if (options.token) digest = blake3_hash(*options.token);
    auto bound = api::HttpServer::bind(api_runtime().executor(), *SocketAddress::parse("127.0.0.1:0"),
                                       api::make_api_service(std::move(router), digest));
    if (!bound) {
      ADD_FAILURE() << bound.error().display();
      return;
    }
    server_ = *bound;
    boost::asio::co_spawn(api_runtime().executor(), server_->run(), [](std::exception_ptr) {});
  }
  ~ApiWorld() {
    if (server_) {
      server_->begin_shutdown();
      server_->close_all();
    }
  }
  ApiWorld(const ApiWorld&) = delete;
  ApiWorld& operator=(const ApiWorld&) = delete;

  std::uint16_t port() const { return server_ ? server_->local_port() : 0; }
  /// The desktop identity's file under the world's state directory.
  std::filesystem::path identity_path() const { return dir_.path() / "state" / "identity.dpapi"; }
  std::unique_ptr<HttpClient> client() const { return std::make_unique<HttpClient>(port()); }

  /// Applies a device command through the registry; the record it yields.
  DeviceRecord device(DeviceCommand command) {
    auto outcome = block_on(state.devices->save_device_record(std::move(command)));
    EXPECT_TRUE(outcome.ok()) << (outcome.ok() ? "" : outcome.error().display());
    return outcome.ok() && outcome->record ? *outcome->record : DeviceRecord{};
  }
  /// Stores a task as it is, bypassing the task manager.
  void put_task(const ManagedTask& task) {
    auto created = block_on(state.tasks->store()->create_task(task));
    EXPECT_TRUE(created.ok()) << (created.ok() ? "" : created.error().display());
  }
  std::optional<ManagedTask> task(const std::string& id) {
    auto got = block_on(state.tasks->store()->get_task(id));
    return got.ok() ? *got : std::nullopt;
  }
  /// Polls the store until the task has `status` (bounded).
  bool wait_for_status(const std::string& id, TaskStatus status,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto t = task(id);
      if (t && t->status == status) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  AppState state;

 private:
  ScopedTempDir dir_;
  std::shared_ptr<api::HttpServer> server_;
};

/// A codex task in project "app" at "/w/app", created and updated at `at`.
inline ManagedTask stored_task(const std::string& id, const std::string& session, TaskStatus status,
                               std::int64_t at) {
  ManagedTask t;
  t.id = id;
  t.spec = {session, AgentProvider::Codex, "app", "/w/app", std::nullopt, CodexPermissionMode::Inherit};
  t.status = status;
  t.created_at_ms = at;
  t.updated_at_ms = at;
  return t;
}

/// The error envelope as the API writes it.
inline std::string envelope(const std::string& code, const std::string& message) {
  return R"({"error":")" + code + R"(","message":")" + message + R"(","ok":false})";
}

/// One top-level member of a JSON object body: a string's text, anything
/// else as compact JSON (objects with sorted keys); "<missing>" when absent.
inline std::string member_text(const std::string& body, const std::string& key) {
  json::Reader r(body);
  auto v = r.read_value();
  if (!v || !v->as_object()) return "<not an object: " + body + ">";
  auto it = v->as_object()->find(key);
  if (it == v->as_object()->end()) return "<missing>";
  if (const std::string* s = it->second.as_string()) return *s;
  std::string out;
  json::Writer(out).value(it->second);
  return out;
}

/// The JSON content type header, for request bodies.
inline std::vector<std::pair<std::string, std::string>> json_headers(
    std::vector<std::pair<std::string, std::string>> more = {}) {
  more.emplace_back("content-type", "application/json");
  return more;
}

}  // namespace dz::test
