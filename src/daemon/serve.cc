#include "daemon/serve.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <system_error>

#include "agent_commands/project_directory.h"
#include "api/e2ee_api.h"
#include "api/http_server.h"
#include "api/local_api.h"
#include "api/router.h"
#include "attachments/attachment_commit.h"
#include "attachments/attachment_store.h"
#include "daemon/connection_caps.h"
#include "daemon/local_token.h"
#include "daemon/pairing_state.h"
#include "daemon/reconcile.h"
#include "daemon/relay_options.h"
#include "daemon/state_directory.h"
#include "devices/device_registry.h"
#include "e2ee_peer/peer_session_limits.h"
#include "events/event_bus.h"
#include "history/codex_history_service.h"
#include "live/live_hub.h"
#include "live/live_supervisor.h"
#include "platform/heap_release.h"
#include "platform/log.h"
#include "platform/open_file_limit.h"
#include "platform/owner_only_file.h"
#include "platform/random.h"
#include "platform/runtime.h"
#include "platform/socket_records.h"
#include "platform/spawn_end.h"
#include "platform/stop_signals.h"
#include "platform/use_tuple.h"
#include "platform/version.h"
#include "remote_relay/remote_relay.h"
#include "services/app_state.h"
#include "storage/device_store.h"
#include "storage/resume_credential_store.h"
#include "storage/task_store.h"
#include "task_launch/task_launcher.h"
#include "tasks/task_manager.h"
#include "tasks/task_runtime.h"
#include "wsl_bridge/bridge_client.h"
#include "wsl_bridge/runtime/control_runtime.h"
#include "wsl_bridge/runtime/terminal_launcher.h"
#include "wsl_bridge/runtime/wsl_task_runtime.h"

namespace dz {

namespace asio = boost::asio;

bool is_loopback_bind(const SocketAddress& address) {
  const auto& b = address.bytes();
  if (address.family() == SocketAddress::Family::V4) return b[0] == 127;
  for (std::size_t i = 0; i < 15; ++i) {
    if (b[i] != 0) return false;
  }
  return b[15] == 1;
}

bool validate_local_api_token(std::string_view token) {
  for (char c : token) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

namespace {

constexpr auto kShutdownGrace = std::chrono::milliseconds(2000);

// Waits for SIGINT or SIGTERM (the service manager's stop signal). Installed
// once serving begins; a signal during start-up waits for it (see
// arm_shutdown_signal).
struct ShutdownSignal {
  std::unique_ptr<asio::signal_set> signals;
  std::optional<std::string> install_error;
};

ShutdownSignal install_shutdown_signal(Executor ex) {
  ShutdownSignal s;
  s.signals = std::make_unique<asio::signal_set>(ex);
  boost::system::error_code ec;
  s.signals->add(SIGINT, ec);
  if (!ec) s.signals->add(SIGTERM, ec);
  if (ec) s.install_error = ec.message();
  return s;
}

// ---- The steps of run_serve, in the order it takes them -------------------------

// Refuses what this build never serves: a lease of another platform's
// launcher, and a bind the local API cannot admit remotely (it has no
// remote admission of its own: loopback only).
Result<void, AnyError> refuse_unsupported_start(const Serve& options) {
  if (std::getenv("TAVRIN_EXECUTABLE_LEASE") != nullptr) {
    return fail(AnyError::message("Tavrin executable leases are only supported on Linux"));
  }
  if (!is_loopback_bind(options.bind)) {
    return fail(AnyError::message(
        "Tavrin 1.0 foundation refuses a non-loopback bind until remote E2EE admission is attached"));
  }
  return {};
}

// The local API token's digest (only the digest is kept), when a token file
// is given.
Result<std::optional<Blake3Digest>, AnyError> read_token_digest(const Serve& options) {
  if (!options.local_api_token_file) return std::optional<Blake3Digest>();
  auto digest = load_local_api_token_digest(*options.local_api_token_file);
  if (!digest) return std::move(digest).failure();
  return std::optional<Blake3Digest>(*digest);
}

// The descriptors serve may open and the connection caps sized from them.
struct DescriptorBudget {
  OpenFileLimit limit;
  ConnectionCaps caps;
};

// Every connection the door and the phone sessions hold is a descriptor,
// so the soft limit is raised to the hard one, all of it, and every
// connection cap is sized from what that gives (connection_caps.h): under
// caps the limit cannot hold, a flood took the last descriptor before any
// cap was reached, and its oldest connections never gave way. Children
// (the bridge, tmux, the app-server) inherit the raised soft limit. A
// limit too small to run on ends start-up here, before anything is opened
// or bound.
Result<DescriptorBudget, AnyError> size_descriptor_budget(const Executor& ex) {
  auto limit = raise_open_file_limit(std::numeric_limits<std::uint64_t>::max());
  if (!limit) return fail(AnyError::message("could not raise the open file limit: " + limit.error()));
  // The loops next_loop hands out and the link loop (counted whether the
  // runtime has one or not).
  const std::size_t loops = every_loop(ex).size() + 1;
  auto caps = size_connection_caps(limit->soft, loops);
  if (!caps) return fail(AnyError::message(caps.error()));
  return DescriptorBudget{*limit, *caps};
}

struct Stores {
  std::shared_ptr<SqliteDeviceStore> devices;
  std::shared_ptr<SqliteResumeCredentialStore> resume_credentials;
  std::shared_ptr<SqliteTaskStore> tasks;
};

// One connection per store on the same file, opened in this order, in a
// state directory that only its owner can enter.
Result<Stores, AnyError> open_stores(const Serve& options) {
  if (auto prepared = prepare_state_directory(options.state_dir); !prepared) return std::move(prepared).failure();
  const std::filesystem::path db_path = options.state_dir / "tavrin.db";
  auto device_store = SqliteDeviceStore::open(db_path);
  if (!device_store) return fail(AnyError::from(device_store.error()));
  auto resume_store = SqliteResumeCredentialStore::open(db_path);
  if (!resume_store) return fail(AnyError::from(resume_store.error()));
  auto task_store = SqliteTaskStore::open(db_path);
  if (!task_store) return fail(AnyError::from(task_store.error()));
  return Stores{std::make_shared<SqliteDeviceStore>(std::move(*device_store)),
                std::make_shared<SqliteResumeCredentialStore>(std::move(*resume_store)),
                std::make_shared<SqliteTaskStore>(std::move(*task_store))};
}

// How the task bridge is started, when one is named; naming both ways is
// refused.
Result<std::optional<wsl_bridge::BridgeLaunchSpec>, AnyError> choose_bridge_launch(const Serve& options) {
  if (options.bridge_program && options.wsl_bridge_linux_path) {
    return fail(AnyError::message("choose either --bridge-program or --wsl-bridge-linux-path"));
  }
  if (options.bridge_program) {
    return std::optional<wsl_bridge::BridgeLaunchSpec>(wsl_bridge::direct_bridge_command(options.bridge_program->string()));
  }
  if (options.wsl_bridge_linux_path) {
    auto spec = wsl_bridge::wsl_bridge_launch_spec(
        options.wsl_distro ? std::optional<std::string_view>(*options.wsl_distro) : std::nullopt,
        *options.wsl_bridge_linux_path);
    if (!spec) return fail(AnyError::from(spec.error()));
    return std::optional<wsl_bridge::BridgeLaunchSpec>(std::move(*spec));
  }
  return std::optional<wsl_bridge::BridgeLaunchSpec>();
}

struct TaskBridge {
  /// Present exactly when a bridge is attached.
  std::shared_ptr<wsl_bridge::BridgeClient> client;
  std::shared_ptr<TaskRuntime> runtime;
  /// The bridge's home directory, when it passed the project-directory check.
  std::optional<std::string> default_working_directory;
};

// The bridge's home directory as the default working directory; an answer
// missing or unsafe is only warned about.
Task<std::optional<std::string>> read_default_working_directory(std::shared_ptr<wsl_bridge::BridgeClient> bridge) {
  auto home = co_await wsl_bridge::send_bridge_request(bridge, wsl_bridge::command::GetHomeDirectory{});
  if (!home) {
    log::warn(log::kDaemon, "task bridge did not provide an optional default working directory",
              {log::field("error", home.error())});
    co_return std::nullopt;
  }
  if (auto* dir = std::get_if<wsl_bridge::payload::HomeDirectory>(&*home);
      dir != nullptr && validate_project_directory(dir->path).ok()) {
    co_return dir->path;
  }
  log::warn(log::kDaemon, "task bridge returned an unsafe default working directory; ignoring it", {});
  co_return std::nullopt;
}

// Starts the task bridge and the runtime over it, or, without one, the
// runtime that refuses every task.
Task<Result<TaskBridge, AnyError>> attach_task_bridge(const Serve& options) {
  auto launch = choose_bridge_launch(options);
  if (!launch) co_return std::move(launch).failure();
  TaskBridge out;
  if (!*launch) {
    out.runtime = std::make_shared<UnattachedTaskRuntime>();
    co_return out;
  }
  auto connected = co_await wsl_bridge::connect_bridge_client(std::move(**launch));
  if (!connected) co_return fail(AnyError::from(connected.error()));
  out.client = std::move(*connected);
  auto distro = wsl_bridge::validate_optional_wsl_distro(options.wsl_distro);
  if (!distro) co_return fail(AnyError::from(distro.error()));
  auto terminal = std::make_shared<wsl_bridge::WslTerminalLauncher>(*distro);
  out.runtime = std::make_shared<wsl_bridge::WslTaskRuntime>(out.client, terminal);
  out.default_working_directory = co_await read_default_working_directory(out.client);
  co_return out;
}

// The shared services over the stores and the bridge: registry, task
// manager and launcher, terminal control, relay settings (all or nothing),
// live mirror, identity and pairing state, history, and the attachments
// directory swept of stale uploads. The live pumps are returned beside the
// state: only the supervisor uses them.
struct Services {
  AppState state;
  std::shared_ptr<live::LivePumpRegistry> live_pumps;
};

Result<Services, AnyError> assemble_services(const Serve& options, Executor ex, std::shared_ptr<EventBus> events,
                                             const Stores& stores, const TaskBridge& bridge,
                                             const ConnectionCaps& caps) {
  Services out;
  AppState& state = out.state;
  state.wsl_distro = options.wsl_distro.value_or("");
  state.default_working_directory = bridge.default_working_directory;
  state.devices = std::make_shared<DeviceRegistry>(stores.devices, *events);
  state.tasks = std::make_shared<TaskManager>(bridge.runtime, stores.tasks, *events);
  state.launcher = std::make_shared<TaskLauncher>(*state.tasks, options.codex_permission_mode, bridge.client);
  state.terminal = std::make_shared<wsl_bridge::ControlRuntime>(bridge.client);
  auto relay = load_relay_settings(options);
  if (!relay) return fail(AnyError::from(relay.error()));
  state.live = std::make_shared<live::LiveHub>();
  out.live_pumps = std::make_shared<live::LivePumpRegistry>();
  auto e2ee = load_e2ee_context(options, *relay);
  if (!e2ee) return std::move(e2ee).failure();
  state.e2ee = *e2ee;
  state.history = std::make_shared<history::CodexHistoryService>();
  const std::filesystem::path attachments_dir = options.state_dir / "attachments";
  if (!create_private_directories(attachments_dir)) {
    return fail(AnyError("attachment storage is unavailable", "StorageUnavailable"));
  }
  attachments::sweep_stale_part_files(attachments_dir);
  state.attachments = std::make_shared<attachments::AttachmentStore>(attachments_dir);
  state.events = std::move(events);
  state.resume_credentials = stores.resume_credentials;
  state.bridge = bridge.client;
  // The bounds every phone session shares, the handshakes' caps sized from
  // the descriptor limit; their log's timer runs here.
  PeerSessionLimitOptions limits;
  limits.handshakes.max_unfinished = caps.handshakes_unfinished;
  limits.handshakes.max_waiting = caps.handshakes_waiting;
  state.peer_limits = std::make_shared<PeerSessionLimits>(ex, limits);
  return out;
}

// The background tasks, none expected to end (an end is logged): with a bridge, the reconciliation loop
// and the live terminal supervisor; with relay settings, the relay client
// (which may be connecting while the listener is bound).
void spawn_background_tasks(Executor ex, const Services& services, const Stores& stores) {
  const AppState& state = services.state;
  if (std::shared_ptr<wsl_bridge::BridgeClient> bridge = state.bridge) {
    ReconcileDeps deps;
    deps.store = stores.tasks;
    deps.events = state.events;
    deps.list_sessions = [bridge]() {
      return wsl_bridge::send_bridge_request(bridge, wsl_bridge::command::ListSessions{});
    };
    deps.replace_session_cache = [launcher = state.launcher](std::set<std::string> names,
                                                             std::chrono::steady_clock::time_point at) {
      return launcher->replace_session_cache(std::move(names), at);
    };
    deps.start_job_in_flight = [manager = state.tasks](const std::string& id) {
      return manager->start_job_in_flight(id);
    };
    deps.sleep = sleep_for;
    asio::co_spawn(ex, reconcile_tasks_loop(std::move(deps)), LogAnyEnd{"task reconciliation"});
    asio::co_spawn(ex, live::run_live_supervisor(stores.tasks, *state.live, bridge, services.live_pumps),
                   LogAnyEnd{"live terminal supervisor"});
  }
  if (const std::shared_ptr<relay::RelaySettings>& relay_settings = state.e2ee->relay()) {
    asio::co_spawn(ex, remote_relay::run_remote_relay(share_app_state(state), relay_settings),
                   LogAnyEnd{"remote relay client"});
  }
}

// The module routers merged in order, behind the browser-origin and
// local-token guards, on a listener bound to `options.bind`, with the door's
// and the phones' caps sized from the descriptor limit; each loop sets
// aside the reactor's records for its share of them.
//
// The door runs on the last loop, the relay's peers on the first (where
// serve starts; the link itself on the runtime's link loop): the
// connections a flood at either door brings stay on that door's loop
// (HttpServerOptions::spread_burst, the relay's peer sessions on the first
// loop), so a local flood and a relay's do not share one thread while the
// daemon has two. A burst of as many newcomers as the daemon
// holds at once (phones reconnecting together after a restart, a flood's
// first connections) is still spread; only a stream of them past that is
// kept on the door's loop. That loop can come to hold every connection,
// so it sets aside records for all of them.
Result<std::shared_ptr<api::HttpServer>, AnyError> bind_listener(Executor ex, const Serve& options,
                                                                  const AppState& state,
                                                                  std::optional<Blake3Digest> token_digest,
                                                                  const ConnectionCaps& caps) {
  api::E2eeSessionOptions phone_sessions;
  phone_sessions.max_sessions = caps.phone_sessions();
  api::HttpService service = api::make_api_service(api::local_api_router(state, phone_sessions), token_digest);
  api::HttpServerOptions door;
  door.max_connections = caps.door_connections;
  // The queue for places holds unfinished connections only, so the budget
  // bounds it too; a smaller queue would keep a flood's connections in the
  // kernel's queue, where a newcomer waits behind every one of them.
  door.unfinished.budget = caps.door_unserved;
  door.unfinished.queue = caps.door_unserved;
  const std::size_t connections = caps.socket_records();
  door.spread_burst = connections;
  const std::vector<Executor> loops = every_loop(ex);
  const Executor& door_loop = loops.back();
  reserve_socket_records({door_loop}, connections);
  const std::vector<Executor> others(loops.begin(), loops.end() - 1);
  reserve_socket_records(others, (connections + loops.size() - 1) / loops.size());
  auto server = api::HttpServer::bind(door_loop, options.bind, std::move(service), door);
  if (!server) return fail(AnyError::from(server.error()));
  return std::move(*server);
}

// The stop signal, in place before the ready line so that a stop request
// that follows the announcement is always a graceful one. Without a working
// stop signal the service could never be stopped cleanly; ending at once
// with status 0 would report success for what is a failure, so the cause
// is returned as the error.
//
// Until it is armed the stop signals are held pending (main blocks them
// before any thread starts): one that came during start-up is taken here
// and stops the service like any later one. This thread, serve's loop, is
// the one that lets them through; the other threads keep them blocked.
Result<ShutdownSignal, AnyError> arm_shutdown_signal(Executor ex) {
  ShutdownSignal shutdown = install_shutdown_signal(std::move(ex));
  if (shutdown.install_error) {
    const std::string& cause = *shutdown.install_error;
    log::warn(log::kDaemon, "failed to install shutdown signal", {log::field("error", cause)});
    return fail(AnyError::message("failed to install shutdown signal: " + cause));
  }
  release_stop_signals();
  return shutdown;
}

void announce_ready(const Serve& options, EventBus& events, const DescriptorBudget& budget) {
  (void)events.publish_event(EventKind(EventKind::ServiceReady{}));
  const std::string address = options.bind.to_string();
  log::info(log::kDaemon, "diverez service ready", {log::field("address", address), log::field("version", kVersion)});
  // After the ready line, which is serve's first: caps below the defaults
  // are what a flood will meet, and the owner should see why.
  if (budget.caps != default_connection_caps()) {
    const ConnectionCaps& caps = budget.caps;
    log::info(log::kDaemon, "connection caps reduced to fit the open file limit",
              {log::field("open_file_limit", budget.limit.soft),
               log::field("local_connections", caps.door_connections),
               log::field("local_unserved", caps.door_unserved),
               log::field("phone_sessions", caps.phone_sessions()),
               log::field("handshakes_unfinished", caps.handshakes_unfinished),
               log::field("handshakes_waiting", caps.handshakes_waiting)});
  }
  // After the ready line, which is serve's first; at debug level, as it
  // only says how this build was linked (a sanitizer build keeps the
  // sanitizer's allocator).
  if (const std::optional<HeapRelease> heap = heap_release(); heap && heap->background_threads) {
    log::debug(log::kDaemon, "freed memory returned by the allocator's background threads",
               {log::field("dirty_decay_ms", std::to_string(heap->dirty_decay_ms))});
  } else {
    log::debug(log::kDaemon, "freed memory is not returned in the background (allocator is not jemalloc)", {});
  }
}

// Serves until SIGINT or SIGTERM, then drains for at most kShutdownGrace
// and cuts what is left.
Task<void> serve_until_stopped(Executor ex, std::shared_ptr<api::HttpServer> server, ShutdownSignal& shutdown) {
  // The accept loop ends by itself once shutdown closes the listener.
  asio::co_spawn(ex, server->run(), LogFailedEnd{"HTTP accept loop"});
  co_await shutdown.signals->async_wait(use_tuple);
  server->begin_shutdown();
  const bool drained = co_await server->wait_drained(kShutdownGrace);
  if (!drained) {
    const std::int64_t timeout_ms = kShutdownGrace.count();
    log::warn(log::kDaemon, "graceful shutdown deadline elapsed; closing remaining connections",
              {log::field("timeout_ms", timeout_ms)});
    server->close_all();
  }
}

}  // namespace

Task<Result<void, AnyError>> run_serve(Serve options) {
  if (auto refused = refuse_unsupported_start(options); !refused) co_return std::move(refused).failure();
  auto token_digest = read_token_digest(options);
  if (!token_digest) co_return std::move(token_digest).failure();
  Executor ex = co_await asio::this_coro::executor;
  auto budget = size_descriptor_budget(ex);
  if (!budget) co_return std::move(budget).failure();
  auto events = std::make_shared<EventBus>(512);
  // Held until the process ends: no other serve opens this directory's
  // stores meanwhile.
  if (auto locked = lock_state_directory(options.state_dir); !locked) co_return std::move(locked).failure();
  auto stores = open_stores(options);
  if (!stores) co_return std::move(stores).failure();
  auto bridge = co_await attach_task_bridge(options);
  if (!bridge) co_return std::move(bridge).failure();
  auto services = assemble_services(options, ex, events, *stores, *bridge, budget->caps);
  if (!services) co_return std::move(services).failure();
  spawn_background_tasks(ex, *services, *stores);
  auto server = bind_listener(ex, options, services->state, *token_digest, budget->caps);
  if (!server) co_return std::move(server).failure();
  auto shutdown = arm_shutdown_signal(ex);
  if (!shutdown) co_return std::move(shutdown).failure();
  announce_ready(options, *events, *budget);
  co_await serve_until_stopped(ex, *server, *shutdown);
  // The bridge is asked to end while the daemon still runs: dropped with the
  // runtime it would be killed before it removes its runtime folder.
  if (bridge->client) co_await wsl_bridge::shutdown_bridge_client(bridge->client);
  co_return Result<void, AnyError>{};
}

}  // namespace dz
