/*
 * Serves recent events as a JSON list and passes the live route on to event_socket_handler. A list
 * request goes from its query string through parse_events_query and effective_recent_limit to the
 * event bus, and each event that comes back is written as one object into a single response body.
 * The event's kind picks the object's type name and its detail; its sequence makes the id. Both
 * routes work from the same shared state record.
 */
#include "api/event_api.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <variant>

#include "api/api_error.h"
#include "api/query_string.h"
#include "events/event_bus.h"

namespace dz::api {

namespace {

// An unsigned decimal with one leading plus sign allowed. The query is
// form-decoded, so a "+" written as itself in the URL ("limit=+5") arrives
// here as a space and "%2B5" as a plus: either is the sign.
Result<std::uint64_t, std::string> parse_unsigned(std::string_view text) {
  // Only one sign is dropped: "++5" leaves "+5" and fails on an invalid digit, while a lone "+"
  // leaves nothing and fails as empty.
  if (!text.empty() && (text.front() == '+' || text.front() == ' ')) text.remove_prefix(1);
  if (text.empty()) return fail(std::string("cannot parse integer from empty string"));
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fail(std::string("invalid digit found in string"));
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checked before the multiplication, which would wrap silently. The largest value is
    // 18446744073709551615: with 1844674407370955161 read so far, a last digit 5 passes (the bound
    // is that same number), but a 6 lowers the bound by one and is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return fail(std::string("number too large to fit in target type"));
    }
    value = value * 10 + digit;
  }
  return value;
}

void write_device_keys(json::Writer& w, const DeviceRecord& device) {
  w.key("deviceId");
  w.string(device.id);
  w.key("deviceName");
  w.string(device.name);
}

std::string_view device_change_type(DeviceStatus status) {
  switch (status) {
    // The wait for approval has a kind of its own, DevicePending; a DeviceChanged event that
    // carries this status is named a rejection instead.
    case DeviceStatus::Pending: return "device_approval_rejected";
    case DeviceStatus::Allowed: return "device_approved";
    case DeviceStatus::Revoked: return "device_revoked";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new status is not handled.
  return "device_revoked";
}

// The activity name follows the stored status only: every failed task,
// whatever command failed, reads as a failed start.
std::string_view task_change_type(TaskStatus status) {
  switch (status) {
    case TaskStatus::Starting: return "session_start_requested";
    case TaskStatus::Running: return "session_started";
    case TaskStatus::Stopping: return "session_stop_requested";
    case TaskStatus::Stopped: return "desktop_session_stopped";
    case TaskStatus::Failed: return "session_start_failed";
  }
  return "session_start_failed";
}

// Writes into an object the caller has already opened and must close; the keys that depend on the
// kind follow these three.
void write_head(json::Writer& w, const DesktopEvent& event, std::string_view type) {
  w.key("id");
  w.string(std::string(kRecentEventIdPrefix) + "-event-" + std::to_string(event.sequence));
  w.key("type");
  w.string(type);
  w.key("at");
  w.string(format_rfc3339_utc(event.emitted_at_ms));
}

// Wraps a finished response as the Task a route must return. The response is taken by value, so
// the coroutine owns it and needs nothing from the request, which the handler has read before this
// is called.
Task<HttpResponse> answer(HttpResponse response) { co_return response; }

void write_empty_detail(json::Writer& w) {
  w.key("detail");
  w.begin_object();
  w.end_object();
}

}  // namespace

Result<EventsQuery, HttpResponse> parse_events_query(std::string_view query) {
  static constexpr std::array<std::string_view, 1> kKeys{"limit"};
  auto fields = read_query_fields(query, kKeys);
  if (!fields) return fail(std::move(fields).error());
  EventsQuery out;
  // An absent limit leaves the field unset, which effective_recent_limit treats differently from a
  // limit of 0.
  if (const std::optional<std::string>& limit = (*fields)[0]) {
    auto n = parse_unsigned(*limit);
    if (!n) return fail(HttpResponse::text(400, "Failed to deserialize query string: " + n.error()));
    out.limit = *n;
  }
  return out;
}

// Absent gives the default, 0 gives 1, and anything above the maximum is cut to it rather than
// refused.
std::size_t effective_recent_limit(const EventsQuery& query) {
  if (!query.limit) return kDefaultRecentEvents;
  if (*query.limit == 0) return 1;
  // The minimum is taken in 64 bits before the cast: where size_t has 32 bits, casting 4294967297
  // first would turn it into 1.
  return static_cast<std::size_t>(std::min<std::uint64_t>(*query.limit, kMaxRecentEvents));
}

void write_recent_event_json(const DesktopEvent& event, json::Writer& w) {
  w.begin_object();
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, EventKind::DevicePending>) {
          write_head(w, event, "device_pending_approval");
          write_device_keys(w, k.device);
          w.key("detail");
          w.begin_object();
          w.key("error");
          w.string("device_pending_approval");
          w.end_object();
        } else if constexpr (std::is_same_v<K, EventKind::DeviceChanged>) {
          write_head(w, event, device_change_type(k.device.status));
          write_device_keys(w, k.device);
          write_empty_detail(w);
        } else if constexpr (std::is_same_v<K, EventKind::DeviceDeleted>) {
          write_head(w, event, "device_record_deleted");
          w.key("deviceId");
          w.string(k.id);
          write_empty_detail(w);
        } else if constexpr (std::is_same_v<K, EventKind::TaskChanged>) {
          write_head(w, event, task_change_type(k.task.status));
          w.key("detail");
          w.begin_object();
          w.key("message");
          w.string(k.task.detail);
          w.key("provider");
          w.string(wire_name(k.task.spec.provider));
          w.key("session");
          w.string(k.task.spec.session);
          w.key("status");
          w.string(wire_name(k.task.status));
          w.key("taskId");
          w.string(k.task.id);
          w.end_object();
        } else if constexpr (std::is_same_v<K, EventKind::CommandFailed>) {
          write_head(w, event, "command_failed");
          w.key("detail");
          w.begin_object();
          w.key("commandId");
          w.string(k.command_id);
          w.key("error");
          w.string("command_failed");
          w.key("message");
          w.string(k.message);
          w.key("operation");
          w.string(k.operation);
          w.end_object();
        } else {
          // A kind added to the variant without a branch above stops the build here instead of
          // being reported as server_started.
          static_assert(std::is_same_v<K, EventKind::ServiceReady>);
          write_head(w, event, "server_started");
          write_empty_detail(w);
        }
      },
      event.kind.value);
  w.end_object();
}

HttpResponse recent_events_handler(const AppState& state, const HttpRequest& request) {
  auto query = parse_events_query(request.query());
  if (!query) return std::move(query).error();
  std::vector<EventPtr> events = state.events->recent_events(effective_recent_limit(*query));
  std::string body;
  body.reserve(128);
  json::Writer w(body);
  w.begin_object();
  w.key("ok");
  w.boolean(true);
  w.key("events");
  w.begin_array();
  for (const EventPtr& event : events) write_recent_event_json(*event, w);
  w.end_array();
  w.end_object();
  return json_response(std::move(body));
}

Router event_api_router(const AppState& state, EventApiOptions options) {
  const SharedAppState shared = share_app_state(state);
  Router router;
  router.route("GET", "/api/events",
               [shared](HttpRequest request) { return answer(recent_events_handler(*shared, request)); });
  router.route("GET", "/v1/events", [shared, options](HttpRequest request) {
    return answer(event_socket_handler(*shared, request, options));
  });
  return router;
}

}  // namespace dz::api
