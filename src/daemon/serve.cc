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

#include "api/http_server.h"
#include "daemon/local_token.h"
#include "events/event_bus.h"
#include "platform/log.h"
#include "platform/random.h"
#include "storage/device_store.h"
#include "storage/resume_credential_store.h"
#include "storage/task_store.h"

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

constexpr std::string_view kVersion = "1.0.52";
constexpr auto kShutdownGrace = std::chrono::milliseconds(2000);

// Waits for SIGINT or SIGTERM (the service manager's stop signal). Installed
// only once serving begins: a signal during start-up keeps the default
// handling and ends the process.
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
  // 5. Stores: one connection each on the same file, in this order.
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
  // 13. Pairing texts.
  std::string local_route_id = "local_" + new_uuid_v4_string();
  std::string local_session_url = "ws://" + options.bind.to_string() + "/v1/e2ee/session";
  (void)local_route_id;
  (void)local_session_url;
  // 15. Attachments directory.
  std::error_code ec;
  std::filesystem::create_directories(options.state_dir / "attachments", ec);
  if (ec || !std::filesystem::is_directory(options.state_dir / "attachments")) {
    co_return fail(AnyError("attachment storage is unavailable", "StorageUnavailable"));
  }
  // 18./19. Router and listener.
  Executor ex = co_await asio::this_coro::executor;
  api::HttpHandler handler = [](api::HttpRequest) -> Task<api::HttpResponse> {
    co_return api::HttpResponse::empty(404);
  };
  auto server = api::HttpServer::bind(ex, options.bind, handler);
  if (!server) co_return fail(AnyError::from(server.error()));
  // 20. Ready.
  (void)events->publish_event(EventKind(EventKind::ServiceReady{}));
  const std::string address = options.bind.to_string();
  log::info(log::kDaemon, "diverez service ready",
            {log::field("address", address), log::field("version", kVersion)});
  // 21. Serve until SIGINT or SIGTERM, then drain for at most 2000 ms.
  ShutdownSignal shutdown = install_shutdown_signal(ex);
  auto srv = *server;
  asio::co_spawn(ex, srv->run(), asio::detached);
  if (shutdown.install_error) {
    // Without a working stop signal the service could never be stopped
    // cleanly; ending at once with status 0 would report success for what
    // is a failure, so the cause is returned as the error.
    const std::string& cause = *shutdown.install_error;
    log::warn(log::kDaemon, "failed to install shutdown signal", {log::field("error", cause)});
    srv->begin_shutdown();
    srv->close_all();
    co_return fail(AnyError::message("failed to install shutdown signal: " + cause));
  }
  co_await shutdown.signals->async_wait(asio::as_tuple(asio::use_awaitable));
  srv->begin_shutdown();
  bool drained = co_await srv->wait_drained(kShutdownGrace);
  if (!drained) {
    const std::int64_t timeout_ms = kShutdownGrace.count();
    log::warn(log::kDaemon, "graceful shutdown deadline elapsed; closing remaining connections",
              {log::field("timeout_ms", timeout_ms)});
    srv->close_all();
  }
  (void)tasks;
  (void)devices;
  (void)resume_credentials;
  (void)token_digest;
  co_return Result<void, AnyError>{};
}

}  // namespace dz
