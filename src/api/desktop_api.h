// The desktop client's two read-only views: GET "/api/health-probe" (which
// service answers and what is attached; exempt from the local token so a
// client can find the daemon first) and GET "/api/desktop-snapshot" (the
// device list view, the health record and every stored task in one answer).
#pragma once

#include <cstdint>
#include <string_view>

#include "api/http_types.h"
#include "api/router.h"
#include "control/json.h"
#include "platform/version.h"
#include "services/app_state.h"

namespace dz::api {

inline constexpr std::string_view kAppName = "Tavrin";
inline constexpr std::string_view kDaemonVersion = kVersion;
/// A fixed 23-character label of how this daemon is built.
inline constexpr std::string_view kArchitectureLabel = "cpp20-asio-beast-sqlite";
inline constexpr std::string_view kE2eeProtocol = "tavrin-e2ee/1";
inline constexpr std::string_view kEventTransport = "websocket-push";

struct HealthProbe {
  bool bridge_attached = false;
  bool remote_relay_configured = false;
  bool remote_relay_connected = false;  // as read once, without a lock
  std::int64_t server_time_ms = 0;
};

/// Reads what is attached and the clock; never fails.
HealthProbe read_health_probe(const AppState& state);
/// {"ok","appName","version","architecture","e2eeProtocol","eventTransport",
/// "bridgeAttached","remoteRelayConfigured","remoteRelayConnected",
/// "productionReady","serverTimeMs"} in this order.
void write_health_probe(const HealthProbe& probe, json::Writer& w);

Task<HttpResponse> health_probe_handler(const AppState& state);
/// 500 "task_snapshot_failed" when the tasks cannot be read (checked first),
/// the device error table's answer when the devices cannot.
Task<HttpResponse> desktop_snapshot_handler(const AppState& state);

/// GET "/api/health-probe" and "/api/desktop-snapshot".
Router desktop_api_router(const AppState& state);

}  // namespace dz::api
