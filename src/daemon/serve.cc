#include "daemon/serve.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "agent_commands/project_directory.h"
#include "api/computer_policy.h"
#include "api/desktop_api.h"
#include "api/device_api.h"
#include "api/e2ee_api.h"
#include "api/event_api.h"
#include "api/http_server.h"
#include "api/live_terminal.h"
#include "api/router.h"
#include "api/task_api.h"
#include "api/terminal_api.h"
#include "attachments/attachment_commit.h"
#include "attachments/attachment_store.h"
#include "daemon/state/app_state.h"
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
#include "platform/heap_trim.h"
#include "platform/log.h"
#include "platform/open_file_limit.h"
#include "platform/owner_only_file.h"
#include "platform/random.h"
#include "platform/version.h"
#include "remote_relay/remote_relay.h"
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
// only once serving begins: a signal during start-up keeps the default
// handling and ends the process.
struct ShutdownSignal {
  std::unique_ptr<asio::signal_set> signals;
  std::optional<std::string> install_error;
};

// Background tasks are detached; none is expected to end, so an ending (an
// escaped exception above all) is logged rather than lost.
auto log_unexpected_end(const char* what) {
  return [what](std::exception_ptr e) {
    std::string cause = "ended";
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        cause = ex.what();
      } catch (...) {
        cause = "unknown exception";
      }
    }
    log::warn(log::kDaemon, "background task ended", {log::field("task", std::string_view(what)),
                                                      log::field("error", cause)});
  };
}

ShutdownSignal install_shutdown_signal(Executor ex) {
  ShutdownSignal s;
  s.signals = std::make_unique<asio::signal_set>(ex);
  boost::system::error_code ec;
  s.signals->add(SIGINT, ec);
  if (!ec) s.signals->add(SIGTERM, ec);
  if (ec) s.install_error = ec.message();
  return s;
}

// Every connection the door and the phone sessions hold is a descriptor,
// and the usual soft limit of 1,024 would run out long before their caps:
// accepts would then fail and stall the listener. So the soft limit is
// raised toward the hard one, by as much as the caps need plus the 1,024
// that everything else (stores, the bridge's pipes, the reactor) had
// before; not further, as children (the bridge, tmux) inherit it. A hard
// limit too low for that is left as it is and named in one warning.
void raise_descriptor_limit(std::uint64_t connections) {
  constexpr std::uint64_t kEverythingElse = 1024;
  const std::uint64_t wanted = connections + kEverythingElse;
  auto limit = raise_open_file_limit(wanted);
  if (!limit) {
    log::warn(log::kDaemon, "could not raise the open file limit",
              {log::field("wanted", wanted), log::field("error", limit.error())});
  } else if (limit->soft < wanted) {
    log::warn(log::kDaemon, "open file limit is below what the connection caps need",
              {log::field("soft", limit->soft), log::field("hard", limit->hard), log::field("wanted", wanted)});
  }
}

}  // namespace

Task<Result<void, AnyError>> run_serve(Serve options) {
  // 1. Executable leases are a feature of another platform's launcher.
  if (std::getenv("TAVRIN_EXECUTABLE_LEASE") != nullptr) {
    co_return fail(AnyError::message("Tavrin executable leases are only supported on Linux"));
  }
  // 2. The local API has no remote admission of its own: loopback only.
  if (!is_loopback_bind(options.bind)) {
    co_return fail(AnyError::message(
        "Tavrin 1.0 foundation refuses a non-loopback bind until remote E2EE admission is attached"));
  }
  // 3. Local API token: only its digest is kept.
  std::optional<Blake3Digest> token_digest;
  if (options.local_api_token_file) {
    auto digest = load_local_api_token_digest(*options.local_api_token_file);
    if (!digest) co_return std::move(digest).failure();
    token_digest = *digest;
  }
  // 4. Event bus.
  auto events = std::make_shared<EventBus>(512);
  // 5. Stores: one connection each on the same file, in this order, in a
  // state directory that only its owner can enter.
  if (auto prepared = prepare_state_directory(options.state_dir); !prepared) co_return std::move(prepared).failure();
  const std::filesystem::path db_path = options.state_dir / "tavrin.db";
  auto device_store = SqliteDeviceStore::open(db_path);
  if (!device_store) co_return fail(AnyError::from(device_store.error()));
  auto resume_store = SqliteResumeCredentialStore::open(db_path);
  if (!resume_store) co_return fail(AnyError::from(resume_store.error()));
  auto task_store = SqliteTaskStore::open(db_path);
  if (!task_store) co_return fail(AnyError::from(task_store.error()));
  auto devices = std::make_shared<SqliteDeviceStore>(std::move(*device_store));
  auto resume_credentials = std::make_shared<SqliteResumeCredentialStore>(std::move(*resume_store));
  auto tasks = std::make_shared<SqliteTaskStore>(std::move(*task_store));
  // 6. The WSL distribution name as text.
  std::string wsl_distro = options.wsl_distro.value_or("");
  // 7. Task bridge.
  if (options.bridge_program && options.wsl_bridge_linux_path) {
    co_return fail(AnyError::message("choose either --bridge-program or --wsl-bridge-linux-path"));
  }
  std::optional<wsl_bridge::BridgeLaunchSpec> launch;
  if (options.bridge_program) {
    launch = wsl_bridge::direct_bridge_command(options.bridge_program->string());
  } else if (options.wsl_bridge_linux_path) {
    auto spec = wsl_bridge::wsl_bridge_launch_spec(
        options.wsl_distro ? std::optional<std::string_view>(*options.wsl_distro) : std::nullopt,
        *options.wsl_bridge_linux_path);
    if (!spec) co_return fail(AnyError::from(spec.error()));
    launch = std::move(*spec);
  }
  std::shared_ptr<wsl_bridge::BridgeClient> bridge;
  std::shared_ptr<TaskRuntime> runtime;
  std::optional<std::string> default_working_directory;
  if (launch) {
    auto connected = co_await wsl_bridge::connect_bridge_client(std::move(*launch));
    if (!connected) co_return fail(AnyError::from(connected.error()));
    bridge = std::move(*connected);
    auto distro = wsl_bridge::validate_optional_wsl_distro(options.wsl_distro);
    if (!distro) co_return fail(AnyError::from(distro.error()));
    auto terminal = std::make_shared<wsl_bridge::WslTerminalLauncher>(*distro);
    runtime = std::make_shared<wsl_bridge::WslTaskRuntime>(bridge, terminal);
    // 8. The bridge's home directory as the default working directory.
    auto home = co_await wsl_bridge::send_bridge_request(bridge, wsl_bridge::command::GetHomeDirectory{});
    if (!home) {
      log::warn(log::kDaemon, "task bridge did not provide an optional default working directory",
                {log::field("error", home.error())});
    } else if (auto* dir = std::get_if<wsl_bridge::payload::HomeDirectory>(&*home);
               dir != nullptr && validate_project_directory(dir->path).ok()) {
      default_working_directory = dir->path;
    } else {
      log::warn(log::kDaemon, "task bridge returned an unsafe default working directory; ignoring it", {});
    }
  } else {
    runtime = std::make_shared<UnattachedTaskRuntime>();
  }
  // 9. Services.
  auto registry = std::make_shared<DeviceRegistry>(devices, *events);
  auto manager = std::make_shared<TaskManager>(runtime, tasks, *events);
  auto launcher = std::make_shared<TaskLauncher>(*manager, options.codex_permission_mode, bridge);
  std::shared_ptr<wsl_bridge::TerminalControl> terminal_control =
      std::make_shared<wsl_bridge::ControlRuntime>(bridge);
  // 10. Relay options: all or nothing, checked route, URL, secret.
  auto relay = load_relay_settings(options);
  if (!relay) co_return fail(AnyError::from(relay.error()));
  // 11. Live terminal mirror and its pump registry.
  auto live_hub = std::make_shared<live::LiveHub>();
  auto live_pumps = std::make_shared<live::LivePumpRegistry>();
  // 12./13. Identity and pairing state.
  auto e2ee = load_e2ee_context(options, *relay);
  if (!e2ee) co_return std::move(e2ee).failure();
  // 14. History service.
  auto history = std::make_shared<history::CodexHistoryService>();
  // 15. Attachments directory, swept of stale staged uploads.
  const std::filesystem::path attachments_dir = options.state_dir / "attachments";
  if (!create_private_directories(attachments_dir)) {
    co_return fail(AnyError("attachment storage is unavailable", "StorageUnavailable"));
  }
  attachments::sweep_stale_part_files(attachments_dir);
  auto attachment_store = std::make_shared<attachments::AttachmentStore>(attachments_dir);
  // 16. The shared state.
  AppState state;
  state.wsl_distro = wsl_distro;
  state.default_working_directory = default_working_directory;
  state.devices = registry;
  state.events = events;
  state.tasks = manager;
  state.live = live_hub;
  state.terminal = terminal_control;
  state.e2ee = *e2ee;
  state.resume_credentials = resume_credentials;
  state.launcher = launcher;
  state.history = history;
  state.attachments = attachment_store;
  state.bridge = bridge;
  // 17. Background tasks, detached.
  Executor ex = co_await asio::this_coro::executor;
  // The bounds every phone session shares; their log's timer runs here.
  state.peer_limits = std::make_shared<PeerSessionLimits>(ex);
  if (bridge) {
    ReconcileDeps deps;
    deps.store = tasks;
    deps.events = events;
    deps.list_sessions = [bridge]() {
      return wsl_bridge::send_bridge_request(bridge, wsl_bridge::command::ListSessions{});
    };
    deps.replace_session_cache = [launcher](std::set<std::string> names,
                                            std::chrono::steady_clock::time_point at) {
      return launcher->replace_session_cache(std::move(names), at);
    };
    deps.start_job_in_flight = [manager](const std::string& id) { return manager->start_job_in_flight(id); };
    deps.sleep = sleep_for;
    asio::co_spawn(ex, reconcile_tasks_loop(std::move(deps)), log_unexpected_end("task reconciliation"));
    asio::co_spawn(ex, live::run_live_supervisor(tasks, *live_hub, bridge, live_pumps),
                   log_unexpected_end("live terminal supervisor"));
  }
  // Freed heap goes back to the kernel once a burst (a flood of
  // connections) is over.
  asio::co_spawn(ex, trim_heap_after_bursts(), log_unexpected_end("heap trimming"));
  // The relay client only when a relay is configured; it may already be
  // connecting while the listener is bound.
  if (const std::shared_ptr<relay::RelaySettings>& relay_settings = state.e2ee->relay()) {
    asio::co_spawn(ex, remote_relay::run_remote_relay(clone_app_state(state), relay_settings),
                   log_unexpected_end("remote relay client"));
  }
  // 18./19. Router and listener: the module routers merged in order, behind
  // the browser-origin and local-token guards.
  api::Router router = api::desktop_api_router(state);
  router.merge(api::device_api_router(state));
  router.merge(api::event_api_router(state));
  router.merge(api::task_api_router(state));
  router.merge(api::computer_policy_router(state));
  router.merge(api::terminal_api_router(state));
  router.merge(api::live_terminal_router(state));
  const api::E2eeSessionOptions phone_sessions;
  router.merge(api::e2ee_api_router(state, phone_sessions));
  api::HttpService service = api::make_api_service(std::move(router), token_digest);
  const api::HttpServerOptions door;
  raise_descriptor_limit(door.max_connections + phone_sessions.max_sessions);
  auto server = api::HttpServer::bind(ex, options.bind, std::move(service), door);
  if (!server) co_return fail(AnyError::from(server.error()));
  // 21. Serve until SIGINT or SIGTERM, then drain for at most 2000 ms. The
  // handler is in place before the ready line, so a stop request that
  // follows the announcement is always a graceful one.
  ShutdownSignal shutdown = install_shutdown_signal(ex);
  if (shutdown.install_error) {
    // Without a working stop signal the service could never be stopped
    // cleanly; ending at once with status 0 would report success for what
    // is a failure, so the cause is returned as the error.
    const std::string& cause = *shutdown.install_error;
    log::warn(log::kDaemon, "failed to install shutdown signal", {log::field("error", cause)});
    co_return fail(AnyError::message("failed to install shutdown signal: " + cause));
  }
  // 20. Ready.
  (void)events->publish_event(EventKind(EventKind::ServiceReady{}));
  const std::string address = options.bind.to_string();
  log::info(log::kDaemon, "diverez service ready",
            {log::field("address", address), log::field("version", kVersion)});
  auto srv = *server;
  asio::co_spawn(ex, srv->run(), asio::detached);
  co_await shutdown.signals->async_wait(asio::as_tuple(asio::use_awaitable));
  srv->begin_shutdown();
  bool drained = co_await srv->wait_drained(kShutdownGrace);
  if (!drained) {
    const std::int64_t timeout_ms = kShutdownGrace.count();
    log::warn(log::kDaemon, "graceful shutdown deadline elapsed; closing remaining connections",
              {log::field("timeout_ms", timeout_ms)});
    srv->close_all();
  }
  // The bridge is asked to end while the daemon still runs: dropped with the
  // runtime it would be killed before it removes its runtime folder.
  if (bridge) co_await wsl_bridge::shutdown_bridge_client(bridge);
  (void)token_digest;
  (void)state;
  co_return Result<void, AnyError>{};
}

}  // namespace dz
