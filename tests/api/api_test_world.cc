/*
 * Sets up a whole API server inside the test process, with real SQLite stores in the world's
 * directory, a loopback listener and a task runtime chosen by the test. The constructor builds the
 * stores, then the shared state on top of them, then the routers over that state, and last binds
 * and starts the server on the shared runtime. If a step fails it records a test failure and
 * returns early, so the members that use the server check that it exists. The remaining functions
 * seed or read the stores and build or pick apart JSON for assertions.
 */
#include "api/api_test_world.h"
#include "platform/use_tuple.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace dz::test {

// Allocated once and never deleted, so work still pending when the tests end, such as a held
// runtime call, is not torn down by static destruction.
Runtime& api_runtime() {
  static auto* runtime = new Runtime(2);
  return *runtime;
}

// Not a coroutine itself: it hands on the task of answer, which refers to this object's outcome
// member. The object must therefore outlive the returned task.
Task<Result<void, TaskError>> ControlledRuntime::start_runtime_task(const ManagedTask&) {
  return answer(start, "start");
}
Task<Result<void, TaskError>> ControlledRuntime::stop_runtime_task(const ManagedTask&) {
  return answer(stop, "stop");
}
Task<Result<void, TaskError>> ControlledRuntime::open_runtime_terminal(const ManagedTask&) {
  return answer(open, "open");
}

// The outcome comes by reference, so the value read is the one set when the body runs. The
// operation name comes by value, because the coroutine frame must own it across the wait.
Task<Result<void, TaskError>> ControlledRuntime::answer(const std::atomic<Outcome>& outcome, std::string op) {
  // Read once per call; changing the outcome later does not release a call that is already held.
  switch (outcome.load()) {
    case Outcome::Succeed: co_return Result<void, TaskError>{};
    case Outcome::Fail: co_return fail(TaskError::runtime(op + " refused"));
    case Outcome::Hold: {
      // Longer than any test waits; the runtime outlives the test binary's
      // tests, so the job simply never finishes.
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
      co_await t.async_wait(use_tuple);
      co_return fail(TaskError::runtime(op + " held"));
    }
  }
  co_return Result<void, TaskError>{};
}

ApiWorld::ApiWorld(ApiWorldOptions options) {
  // The three stores open the same database file.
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
  // Wrappers go on before the registry and the manager are built, so both work through the wrapped
  // store and a test can intercept their calls.
  if (options.wrap_devices) devices = options.wrap_devices(devices);
  if (options.wrap_tasks) tasks = options.wrap_tasks(tasks);
  std::shared_ptr<ResumeCredentialStore> credentials =
      std::make_shared<SqliteResumeCredentialStore>(std::move(*credential_store));
  if (options.wrap_credentials) credentials = options.wrap_credentials(credentials);
  state.resume_credentials = credentials;
  std::shared_ptr<TaskRuntime> runtime = options.runtime;
  if (!runtime) runtime = std::make_shared<UnattachedTaskRuntime>();

  // Must come before the registry and the manager, which are given the bus by reference; the
  // launcher in turn needs the manager.
  state.events = std::make_shared<EventBus>(512);
  state.devices = std::make_shared<DeviceRegistry>(devices, *state.events);
  state.tasks = std::make_shared<TaskManager>(runtime, tasks, *state.events);
  state.launcher = std::make_shared<TaskLauncher>(*state.tasks, options.policy, nullptr);
  std::shared_ptr<IdentityStore> identities =
      std::make_shared<DpapiIdentityStore>(identity_path(), SecretStore(dir_.path() / "keys"));
  if (options.wrap_identity) identities = options.wrap_identity(identities);
  // Loads through the wrapped store, so a wrapper that refuses to load ends the set-up here.
  auto keypair = identities->load_or_create_identity();
  if (!keypair) {
    ADD_FAILURE() << "no identity: " << keypair.error().debug();
    return;
  }
  E2eeContext::Parts parts{std::move(*keypair), identities, new_local_route_id(),
                           local_session_url_for("127.0.0.1:0"), options.relay};
  state.e2ee = std::make_shared<E2eeContext>(std::move(parts));
  if (options.live_hub) state.live = std::make_shared<live::LiveHub>();
  state.bridge = options.bridge;
  state.peer_limits = std::make_shared<PeerSessionLimits>(api_runtime().executor(), options.peer_limits);

  // The routers are built only now because they take the state, whose members have all been set by
  // this point. Merging puts all routes behind one listener.
  api::Router router = api::desktop_api_router(state);
  router.merge(api::device_api_router(state));
  router.merge(api::event_api_router(state, options.events));
  router.merge(api::task_api_router(state));
  router.merge(api::computer_policy_router(state));
  router.merge(api::terminal_api_router(state));
  router.merge(api::live_terminal_router(state));
  router.merge(api::e2ee_api_router(state, options.e2ee_sessions));
  // Stays empty without a token; otherwise the service is given the BLAKE3 hash and not the token
  // itself.
  std::optional<Blake3Digest> digest;
  if (options.token) digest = blake3_hash(*options.token);
  // Port 0 lets the system pick a free port, so several worlds can exist at once; port() tells
  // which one it was.
  auto bound = api::HttpServer::bind(api_runtime().executor(), *SocketAddress::parse("127.0.0.1:0"),
                                     api::make_api_service(std::move(router), digest), options.http);
  if (!bound) {
    ADD_FAILURE() << bound.error().display();
    return;
  }
  server_ = *bound;
  // Runs the server on the shared runtime while the constructor returns. The empty handler drops
  // an exception that ends the run, so it does not fail the test by itself.
  boost::asio::co_spawn(api_runtime().executor(), server_->run(), [](std::exception_ptr) {});
}

ApiWorld::~ApiWorld() {
  // Empty when the constructor gave up early.
  if (server_) {
    server_->begin_shutdown();
    server_->close_all();
  }
}

std::uint16_t ApiWorld::port() const { return server_ ? server_->local_port() : 0; }

std::size_t ApiWorld::open_connections() const { return server_ ? server_->open_connections() : 0; }

DeviceRecord ApiWorld::device(DeviceCommand command) {
  auto outcome = block_on(state.devices->save_device_record(std::move(command)));
  EXPECT_TRUE(outcome.ok()) << (outcome.ok() ? "" : outcome.error().display());
  // A failed save gives a default record after the failure is noted; a successful outcome without
  // a record gives one silently.
  return outcome.ok() && outcome->record ? *outcome->record : DeviceRecord{};
}

// Writes straight to the store, so a test can place a task in any status without asking the
// runtime to start it.
void ApiWorld::put_task(const ManagedTask& task) {
  auto created = block_on(state.tasks->store()->create_task(task));
  EXPECT_TRUE(created.ok()) << (created.ok() ? "" : created.error().display());
}

std::optional<ManagedTask> ApiWorld::task(const std::string& id) {
  auto got = block_on(state.tasks->store()->get_task(id));
  // A store error and an unknown id both come back as no task.
  return got.ok() ? *got : std::nullopt;
}

// Looks before it checks the deadline, so even a limit of zero makes one attempt. It samples about
// every 10 ms, so a status held only briefly between two looks can be missed.
bool ApiWorld::wait_for_status(const std::string& id, TaskStatus status, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto t = task(id);
    if (t && t->status == status) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

ManagedTask stored_task(const std::string& id, const std::string& session, TaskStatus status, std::int64_t at) {
  ManagedTask t;
  t.id = id;
  t.spec = {session, AgentProvider::Codex, "app", "/w/app", std::nullopt, CodexPermissionMode::Inherit};
  t.status = status;
  t.created_at_ms = at;
  t.updated_at_ms = at;
  return t;
}

// Inserts both texts unescaped, so they must not contain quotes, backslashes or control
// characters. For "x" and "y" the result is {"error":"x","message":"y","ok":false}.
std::string envelope(const std::string& code, const std::string& message) {
  return R"({"error":")" + code + R"(","message":")" + message + R"(","ok":false})";
}

// A string member comes back without quotes and any other value as its JSON text, so the string
// "true" and the boolean true look the same. Bad bodies and absent keys give marker texts, which
// show up in the failed comparison.
std::string member_text(const std::string& body, const std::string& key) {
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

std::vector<std::pair<std::string, std::string>> json_headers(std::vector<std::pair<std::string, std::string>> more) {
  more.emplace_back("content-type", "application/json");
  return more;
}

}  // namespace dz::test
