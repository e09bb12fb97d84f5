/*
 * Answers two GET views from the shared application state. Health is first read into a plain
 * HealthProbe value and then written, and the snapshot goes through the same pair, so both answers
 * carry the same health fields. The snapshot also reads tasks and devices from their stores,
 * answers with an error if either read fails, and otherwise nests each part under its own key in
 * one object.
 */
#include "api/desktop_api.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <string>
#include <utility>

#include "api/api_error.h"
#include "api/api_records.h"
#include "api/device_api.h"
#include "api/state_route.h"
#include "devices/device_registry.h"
#include "platform/clock.h"
#include "secure_channel/e2ee_context.h"
#include "tasks/task_manager.h"

namespace dz::api {

HealthProbe read_health_probe(const AppState& state) {
  HealthProbe probe;
  probe.bridge_attached = state.bridge != nullptr;
  // Without an e2ee context the pointer is null, just as when the context has no relay, so both
  // cases report false for both relay flags.
  const relay::RelaySettings* relay = state.e2ee ? state.e2ee->relay().get() : nullptr;
  probe.remote_relay_configured = relay != nullptr;
  // The null test has to come first, and it also means connected is never true while configured is
  // false.
  probe.remote_relay_connected = relay != nullptr && relay->connected();
  probe.server_time_ms = now_unix_ms();
  return probe;
}

void write_health_probe(const HealthProbe& probe, json::Writer& w) {
  w.begin_object();
  w.key("ok");
  w.boolean(true);
  w.key("appName");
  w.string(kAppName);
  w.key("version");
  w.string(kDaemonVersion);
  w.key("architecture");
  w.string(kArchitectureLabel);
  w.key("e2eeProtocol");
  w.string(kE2eeProtocol);
  w.key("eventTransport");
  w.string(kEventTransport);
  w.key("bridgeAttached");
  w.boolean(probe.bridge_attached);
  w.key("remoteRelayConfigured");
  w.boolean(probe.remote_relay_configured);
  w.key("remoteRelayConnected");
  w.boolean(probe.remote_relay_connected);
  w.key("productionReady");
  w.boolean(false);
  w.key("serverTimeMs");
  w.i64(probe.server_time_ms);
  w.end_object();
}

Task<HttpResponse> health_probe_handler(const AppState& state) {
  std::string body;
  body.reserve(384);
  json::Writer w(body);
  write_health_probe(read_health_probe(state), w);
  co_return json_response(std::move(body));
}

Task<HttpResponse> desktop_snapshot_handler(const AppState& state) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Both reads run at once on the blocking pool; they report failures as
  // values, so neither cancels the other.
  Task<Result<std::vector<ManagedTask>, TaskError>> tasks_read = state.tasks->store()->list_tasks();
  Task<Result<std::vector<DeviceRecord>, DeviceRegistryError>> devices_read = state.devices->store()->list_devices();
  auto [tasks, devices] = co_await (std::move(tasks_read) && std::move(devices_read));
  // Both reads have finished by now, so when both failed the task error is the one answered.
  if (!tasks) co_return api_error_response(api_internal_error("task_snapshot_failed", "无法读取电脑任务快照，请稍后重试。"));
  if (!devices) co_return api_error_response(device_error_to_api_error(devices.error()));

  // The snapshot's keys are sorted at every level, as the desktop client
  // has always received them; the records are written by their own writers.
  std::string body;
  // A starting capacity, not a limit: 3 tasks and 2 devices reserve 256 + 256 * 5 = 1536 bytes.
  // The sizes are taken before the device vector is moved from below.
  body.reserve(256 + 256 * (tasks->size() + devices->size()));
  // The calls below need not follow the output order: "devices" is written last but comes out
  // first, ahead of "health", "ok" and "tasks".
  json::Writer w(body, json::Writer::Keys::Sorted);
  w.begin_object();
  w.key("ok");
  w.boolean(true);
  w.key("health");
  write_health_probe(read_health_probe(state), w);
  w.key("tasks");
  w.begin_object();
  w.key("ok");
  w.boolean(true);
  w.key("tasks");
  w.begin_array();
  for (const ManagedTask& task : *tasks) write_managed_task_json(task, w);
  w.end_array();
  w.end_object();
  w.key("devices");
  // Building the view takes its own clock reading, so this serverTimeMs can differ from the one
  // under "health".
  write_device_list_view(build_device_list_view(std::move(*devices)), w);
  w.end_object();
  co_return json_response(std::move(body));
}

Router desktop_api_router(const AppState& state) {
  const SharedAppState shared = share_app_state(state);
  Router router;
  router.route("GET", "/api/health-probe", state_route(shared, health_probe_handler));
  router.route("GET", "/api/desktop-snapshot",
               state_route(shared, desktop_snapshot_handler));
  return router;
}

}  // namespace dz::api
