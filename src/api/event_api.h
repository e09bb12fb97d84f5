// Desktop events for the desktop client application, two views of the
// event bus:
//
// - GET "/v1/events", a WebSocket on which every event published after the
//   upgrade arrives as one compact JSON text frame in the bus's own form.
//   One task per client (its connection's) with its own bus receiver; the
//   client's messages are read and dropped. A client more than the bus
//   capacity behind, or one that does not take a frame within the send
//   deadline, is closed (without a close frame) and one warning is logged:
//   it re-reads the desktop snapshot and subscribes again.
// - GET "/api/events", the newest events of the bus's replay ring in the
//   flat activity vocabulary of `RecentEvent`, oldest first.
//
// Neither route changes any state or answers with an ApiError.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/http_types.h"
#include "api/router.h"
#include "control/json.h"
#include "events/desktop_event.h"
#include "platform/result.h"
#include "services/app_state.h"

namespace dz::api {

struct EventApiOptions {
  /// How long one frame may take to reach a client's socket before the
  /// client is closed: a client that stopped reading while its connection
  /// stays open would otherwise hold its task and buffers for ever. The
  /// relay's write deadline; tests shorten it.
  std::chrono::milliseconds send_deadline{15'000};
};

/// The fixed tag before "-event-" in every RecentEvent id.
inline constexpr std::string_view kRecentEventIdPrefix = "dvrz";
/// GET "/api/events" without "limit", and its ceiling.
inline constexpr std::size_t kDefaultRecentEvents = 80;
inline constexpr std::size_t kMaxRecentEvents = 200;

/// The query of GET "/api/events"; keys other than "limit" are ignored.
struct EventsQuery {
  std::optional<std::uint64_t> limit;
};

/// Reads "limit" as an unsigned decimal with one leading plus sign allowed
/// (the query form-decoded as every query of the API, `read_query_fields`).
/// The error is the route's answer: 400 "Failed to deserialize query
/// string: " and the reader's reason.
Result<EventsQuery, HttpResponse> parse_events_query(std::string_view query);
/// 80 without a limit, 1 for 0, else min(limit, 200).
std::size_t effective_recent_limit(const EventsQuery& query);

/// One RecentEvent: {"id","type","at","deviceId"?,"deviceName"?,"detail"}.
void write_recent_event_json(const DesktopEvent& event, json::Writer& w);

/// GET "/api/events": 200 {"ok":true,"events":[...]}.
HttpResponse recent_events_handler(const AppState& state, const HttpRequest& request);
/// GET "/v1/events": refuses a request that is not a WebSocket upgrade in
/// plain text, else hands the connection to the event stream.
HttpResponse event_socket_handler(const AppState& state, const HttpRequest& request, EventApiOptions options = {});

/// GET "/api/events" and GET "/v1/events".
Router event_api_router(const AppState& state, EventApiOptions options = {});

}  // namespace dz::api
