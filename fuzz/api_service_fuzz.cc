// The local API behind its parser, as the server hands requests on: the
// browser-origin and local-token guards, the routing (404, 405 and Allow),
// the WebSocket upgrade checks, the query strings and every route's body
// reader and handler, over a daemon's real stores (fresh ones for each
// input, holding one running task "codex-fuzz") without a task bridge. The
// input is one request as it comes over the socket; Beast's parser reads it
// under the server's limits. The local token is "fuzz-local-token".
// Any input must end in an answer, never a crash: a guard's 401 or 403, a
// route's 404 or 405, or what the handler answers. A request the upgrade
// check accepts must read as an upgrade to Beast's WebSocket; a refusal
// must say why in plain text.
#include <stdlib.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_world.h"
#include "api/http_server.h"
#include "api/http_types.h"
#include "api/local_api.h"
#include "api/query_string.h"
#include "api/router.h"
#include "api/websocket_upgrade.h"
#include "devices/device_registry.h"
#include "events/event_bus.h"
#include "live/live_hub.h"
#include "platform/blake3.h"
#include "platform/secret_store.h"
#include "secure_channel/e2ee_context.h"
#include "secure_channel/identity_store.h"
#include "storage/device_store.h"
#include "storage/resume_credential_store.h"
#include "storage/task_store.h"
#include "task_launch/task_launcher.h"
#include "tasks/task_manager.h"
#include "tasks/task_runtime.h"
#include "wsl_bridge/runtime/control_runtime.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace dz;

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::string_view kToken = "fuzz-local-token";
constexpr std::string_view kTaskId = "00000000-0000-4000-8000-0000000000aa";

dz::StaticKeypair fixed_key(std::uint8_t seed) {
  SecretBytes raw(32);
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(seed * 29 + i * 11);
  auto k = derive_static_keypair(std::move(raw));
  check(k.ok());
  return *k;
}

struct World : dz::fuzz::FuzzWorld {
  World() : FuzzWorld("dz-api-service-fuzz") {}
  std::uint64_t inputs = 0;
};

World& world() {
  static World w;
  return w;
}

// One input's daemon: stores in a folder of their own, the identity (a
// fixed key, saved there by a rotation), every route behind the guards.
struct Daemon {
  explicit Daemon(World& w) : dir(w.dir / ("input-" + std::to_string(++w.inputs))) {
    std::filesystem::create_directories(dir);
    const auto db = dir / "tavrin.db";
    auto devices = SqliteDeviceStore::open(db);
    auto tasks = SqliteTaskStore::open(db);
    auto resume = SqliteResumeCredentialStore::open(db);
    check(devices.ok() && tasks.ok() && resume.ok());
    state.events = std::make_shared<EventBus>(64);
    state.devices =
        std::make_shared<DeviceRegistry>(std::make_shared<SqliteDeviceStore>(std::move(*devices)), *state.events);
    state.tasks = std::make_shared<TaskManager>(std::make_shared<UnattachedTaskRuntime>(),
                                                std::make_shared<SqliteTaskStore>(std::move(*tasks)), *state.events);
    state.launcher = std::make_shared<TaskLauncher>(*state.tasks, CodexPermissionMode::Inherit, nullptr);
    state.terminal = std::make_shared<wsl_bridge::ControlRuntime>(nullptr);
    state.resume_credentials = std::make_shared<SqliteResumeCredentialStore>(std::move(*resume));
    state.live = std::make_shared<live::LiveHub>();
    auto identities = std::make_shared<DpapiIdentityStore>(dir / "identity.dpapi", SecretStore(w.dir / "keys"));
    E2eeContext::Parts parts{fixed_key(3), identities, "local_00000000-0000-4000-8000-000000000000",
                             local_session_url_for("127.0.0.1:8790"), nullptr};
    state.e2ee = std::make_shared<E2eeContext>(std::move(parts));

    service = api::make_api_service(api::local_api_router(state), blake3_hash(kToken));

    // One running task, so that the terminal and task routes find a
    // managed session ("codex-fuzz", task id kTaskId) before the missing
    // bridge answers.
    ManagedTask task;
    task.id = std::string(kTaskId);
    task.spec = {"codex-fuzz", AgentProvider::Codex, "fuzz", "/tmp/fuzz", std::nullopt, CodexPermissionMode::Inherit};
    task.status = TaskStatus::Running;
    task.created_at_ms = 1'700'000'000'000;
    task.updated_at_ms = task.created_at_ms;
    check(w.run(state.tasks->store()->create_task(std::move(task))).ok());
  }
  ~Daemon() {
    service = {};
    state = {};
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  std::filesystem::path dir;
  AppState state;
  api::HttpService service;
};

std::optional<api::HttpRequest> parse(std::string_view input) {
  const api::HttpServerOptions opt;
  http::request_parser<http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(opt.header_limit));
  parser.body_limit(opt.body_limit);
  parser.eager(true);
  boost::beast::error_code ec;
  std::size_t used = 0;
  while (used < input.size() && !parser.is_done()) {
    std::size_t n = parser.put(asio::buffer(input.data() + used, input.size() - used), ec);
    used += n;
    if (ec == http::error::need_more && n == 0) break;
    if (ec && ec != http::error::need_more) return std::nullopt;
  }
  if (!parser.is_done()) {
    // The server ends a connection that closed before sending anything
    // without a parse.
    if (!parser.got_some()) return std::nullopt;
    ec = {};
    parser.put_eof(ec);
    if (ec || !parser.is_done()) return std::nullopt;
  }
  const auto& req = parser.get();
  api::HttpRequest request;
  request.method = std::string(req.method_string());
  request.target = std::string(req.target());
  request.version = req.version();
  for (const auto& f : req) request.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  request.body = req.body();
  return request;
}

void check_upgrade(const api::HttpRequest& request) {
  std::optional<api::HttpResponse> refused = api::refuse_websocket_upgrade(request);
  if (refused) {
    check(refused->status == 400 || refused->status == 405 || refused->status == 426);
    check(!refused->body.empty());
    return;
  }
  check(boost::beast::websocket::is_upgrade(api::websocket_handshake_request(request)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::optional<api::HttpRequest> request = parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!request) return 0;
  check(request->path().size() + request->query().size() <= request->target.size());
  check_upgrade(*request);
  // The query reader on its own, with keys the routes read.
  static constexpr std::string_view kKeys[] = {"session", "routeId", "lines"};
  (void)api::read_query_fields(request->query(), kKeys);

  World& w = world();
  // The guards and the routing see the head alone and read no state: one
  // daemon kept for them spares a refused request the stores of its own.
  static Daemon* front = new Daemon(w);
  api::HttpRequest head = *request;
  head.body.clear();
  api::HttpAdmission admission = front->service.admit(head);
  if (admission.answer) {
    const unsigned s = admission.answer->status;
    check(s == 401 || s == 403 || s == 404 || s == 405);
    return 0;
  }
  Daemon daemon(w);
  admission = daemon.service.admit(head);
  check(!admission.answer && admission.handler != nullptr);
  if (!admission.takes_body) request->body.clear();
  api::HttpResponse response = w.run((*admission.handler)(std::move(*request)));
  check(response.status >= 100 && response.status <= 599);
  // A taken-over connection (event streams, phone sessions, the live view)
  // is not run: the upgrade checks above and the handler's own checks are
  // what it reads of the request.
  return 0;
}
