#include "api/terminal_view.h"

#include <time.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "api/api_error.h"
#include "api/api_records.h"
#include "api/desktop_api.h"
#include "api/provider_catalog.h"
#include "api/query_string.h"
#include "api/terminal_session.h"
#include "storage/task_store.h"
#include "tasks/task_manager.h"

namespace dz::api {

namespace {

json::Value text_value(std::string s) { return json::Value::string(std::move(s)); }
json::Value flag_value(bool b) { return json::Value::boolean(b); }

bool is_live(TaskStatus status) { return status == TaskStatus::Starting || status == TaskStatus::Running; }

// The three words of the task status: starting, running and stopping are
// "working"; stopped is "idle"; failed is "failed".
std::string_view task_state_word(TaskStatus status) {
  switch (status) {
    case TaskStatus::Starting:
    case TaskStatus::Running:
    case TaskStatus::Stopping: return "working";
    case TaskStatus::Stopped: return "idle";
    case TaskStatus::Failed: return "failed";
  }
  return "failed";
}

struct Pane {
  std::string current_command;
  std::optional<std::uint32_t> pid;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
};

void write_pane_field(json::Writer& w, const std::optional<Pane>& pane) {
  w.key("pane");
  if (!pane) {
    w.null();
    return;
  }
  w.begin_object();
  w.key("width");
  w.u64(pane->width);
  w.key("height");
  w.u64(pane->height);
  w.key("currentCommand");
  w.string(pane->current_command);
  w.key("pid");
  if (pane->pid) {
    w.u64(*pane->pid);
  } else {
    w.null();
  }
  w.end_object();
}

// This route has no structured history: it always reports the live
// terminal as the source.
void write_history_field(json::Writer& w) {
  w.key("history");
  w.begin_object();
  w.key("source");
  w.string("terminal");
  w.key("itemCount");
  w.u64(0);
  w.key("appServerEnabled");
  w.boolean(false);
  w.key("appServerConnected");
  w.boolean(false);
  w.end_object();
}

struct ResolvedSession {
  ManagedTask task;
  std::optional<wsl_bridge::BridgeSession> bridge;
};

Task<Result<ResolvedSession, ApiError>> resolve_with_bridge(const AppState& state, std::optional<std::string> session) {
  auto task = co_await resolve_managed_session(state, std::move(session));
  if (!task) co_return fail(std::move(task).error());
  auto listed = co_await find_bridge_session(state, task->spec.session);
  if (!listed) co_return fail(std::move(listed).error());
  co_return ResolvedSession{std::move(*task), std::move(*listed)};
}

}  // namespace

Result<ScreenQuery, HttpResponse> extract_screen_query(const HttpRequest& request) {
  static constexpr std::array<std::string_view, 2> kKeys{"session", "lines"};
  auto fields = read_query_fields(request.query(), kKeys);
  if (!fields) return fail(std::move(fields).error());
  return ScreenQuery{std::move((*fields)[0]), std::move((*fields)[1])};
}

std::uint16_t screen_lines_from_query(const std::optional<std::string>& lines) {
  if (!lines) return kDefaultScreenLines;
  std::string_view text = *lines;
  // from_chars takes no leading "+" (and no hexadecimal, no white space).
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return kDefaultScreenLines;
  }
  if (text.empty()) return kDefaultScreenLines;
  double value = 0;
  const char* end = text.data() + text.size();
  auto [stop, ec] = std::from_chars(text.data(), end, value, std::chars_format::general);
  if (stop != end) return kDefaultScreenLines;
  if (ec == std::errc::result_out_of_range) {
    // Well-formed but beyond a double: strtod gives the infinity or the
    // zero it rounds to.
    value = std::strtod(std::string(text).c_str(), nullptr);
  } else if (ec != std::errc()) {
    return kDefaultScreenLines;
  }
  if (!std::isfinite(value)) return kDefaultScreenLines;
  if (value <= static_cast<double>(kMinScreenLines)) return kMinScreenLines;
  if (value >= static_cast<double>(kMaxScreenLines)) return kMaxScreenLines;
  return static_cast<std::uint16_t>(value);  // truncates toward zero
}

std::string format_rfc3339_utc_ticks(std::int64_t unix_ticks) {
  std::int64_t secs = unix_ticks / 10'000'000;
  std::int64_t rem = unix_ticks % 10'000'000;
  if (rem < 0) {
    rem += 10'000'000;
    secs -= 1;
  }
  std::string whole = format_rfc3339_utc(secs * 1000);
  if (rem == 0 || (whole == "1970-01-01T00:00:00Z" && secs != 0)) return whole;
  char digits[8];
  std::snprintf(digits, sizeof digits, "%07lld", static_cast<long long>(rem));
  std::string fraction(digits);
  while (fraction.back() == '0') fraction.pop_back();
  whole.pop_back();  // the "Z"
  return whole + "." + fraction + "Z";
}

std::string server_time_text() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return format_rfc3339_utc_ticks(static_cast<std::int64_t>(ts.tv_sec) * 10'000'000 + ts.tv_nsec / 100);
}

Task<HttpResponse> status_handler(const AppState& state, ScreenQuery query) {
  auto resolved = co_await resolve_with_bridge(state, std::move(query.session));
  if (!resolved) co_return api_error_response(resolved.error());
  const ManagedTask& task = resolved->task;
  std::optional<Pane> pane;
  if (resolved->bridge) {
    pane = Pane{resolved->bridge->current_command, std::nullopt, resolved->bridge->columns, resolved->bridge->rows};
  }
  const ProviderCatalogEntry entry = provider_catalog_entry(task.spec.provider);
  std::string body;
  body.reserve(8192);
  json::Writer w(body);
  w.begin_object();
  w.key("ok");
  w.boolean(true);
  w.key("running");
  w.boolean(resolved->bridge.has_value());
  w.key("session");
  w.string(task.spec.session);
  w.key("command");
  w.string(wire_name(entry.id));
  w.key("provider");
  write_provider_catalog_entry_json(entry, w);
  w.key("providers");
  write_provider_catalog_json(w);
  w.key("cwd");
  w.string(task.spec.working_directory);
  w.key("version");
  w.string(kDaemonVersion);
  w.key("protected");
  w.boolean(false);
  write_history_field(w);
  write_pane_field(w, pane);
  w.key("serverTime");
  w.string(server_time_text());
  w.end_object();
  co_return json_response(std::move(body));
}

Task<HttpResponse> task_status_handler(const AppState& state, ScreenQuery query) {
  auto resolved = co_await resolve_with_bridge(state, std::move(query.session));
  if (!resolved) co_return api_error_response(resolved.error());
  const ManagedTask& task = resolved->task;
  json::Value::Object about;
  about["revision"] = text_value(task.id);
  about["source"] = text_value("terminal");
  about["startedAt"] = text_value(format_rfc3339_utc(task.created_at_ms));
  about["status"] = text_value(std::string(task_state_word(task.status)));
  about["updatedAt"] = text_value(format_rfc3339_utc(task.updated_at_ms));
  json::Value::Object out;
  out["ok"] = flag_value(true);
  out["running"] = flag_value(resolved->bridge.has_value());
  out["serverTime"] = text_value(server_time_text());
  out["session"] = text_value(task.spec.session);
  out["task"] = json::Value::object(std::move(about));
  co_return json_response(json::Value::object(std::move(out)));
}

Task<HttpResponse> screen_handler(const AppState& state, ScreenQuery query) {
  auto task = co_await resolve_managed_session(state, std::move(query.session));
  if (!task) co_return api_error_response(task.error());
  wsl_bridge::BridgeCommand capture =
      wsl_bridge::command::CaptureScreen{task->spec.session, screen_lines_from_query(query.lines)};
  auto reply = co_await terminal_bridge_request(state, std::move(capture));
  if (!reply) co_return api_error_response(reply.error());
  auto* screen = std::get_if<wsl_bridge::payload::Screen>(&*reply);
  if (!screen) co_return api_error_response(invalid_bridge_response_error("任务桥返回了错误的终端快照。"));
  json::Value::Object out;
  out["ok"] = flag_value(true);
  out["running"] = flag_value(screen->running);
  out["screen"] = text_value(std::move(screen->text));
  out["serverTime"] = text_value(server_time_text());
  out["session"] = text_value(std::move(screen->session));
  co_return json_response(json::Value::object(std::move(out)));
}

Task<HttpResponse> list_sessions_handler(const AppState& state) {
  auto tasks = co_await state.tasks->store()->list_tasks();
  if (!tasks) co_return api_error_response(task_error_to_api_error(tasks.error()));
  auto bridge_sessions = co_await list_bridge_sessions(state);
  if (!bridge_sessions) co_return api_error_response(bridge_sessions.error());

  std::string default_session = "orvanel";
  AgentProvider default_provider = AgentProvider::Codex;
  for (const ManagedTask& task : *tasks) {
    if (!is_live(task.status)) continue;
    default_session = task.spec.session;
    default_provider = task.spec.provider;
    break;
  }
  json::Value::Array items;
  for (const ManagedTask& task : *tasks) {
    if (!is_live(task.status) && task.status != TaskStatus::Stopping) continue;
    const wsl_bridge::BridgeSession* bridge = nullptr;
    for (const wsl_bridge::BridgeSession& s : *bridge_sessions) {
      if (s.session == task.spec.session) {
        bridge = &s;
        break;
      }
    }
    if (!bridge) continue;
    json::Value::Object item;
    item["createdAt"] = text_value(format_rfc3339_utc(task.created_at_ms));
    item["currentCommand"] = text_value(bridge->current_command);
    item["currentPath"] = text_value(bridge->working_directory);
    item["height"] = u64_value(bridge->rows);
    item["mode"] = text_value(task.spec.resume_command ? "resume" : "new");
    item["projectName"] = text_value(task.spec.project_name);
    item["protected"] = flag_value(false);
    item["provider"] = provider_catalog_entry_to_value(provider_catalog_entry(task.spec.provider));
    item["selected"] = flag_value(false);
    item["session"] = text_value(task.spec.session);
    item["width"] = u64_value(bridge->columns);
    items.push_back(json::Value::object(std::move(item)));
  }
  json::Value::Array providers;
  for (const ProviderCatalogEntry& e : provider_catalog()) providers.push_back(provider_catalog_entry_to_value(e));

  json::Value::Object out;
  out["aliases"] = json::Value::object({});
  out["defaultProvider"] = text_value(std::string(wire_name(provider_catalog_entry(default_provider).id)));
  out["defaultSession"] = text_value(std::move(default_session));
  out["monitoredProcesses"] = json::Value::array({});
  out["ok"] = flag_value(true);
  out["processes"] = json::Value::array({});
  out["protectedSession"] = text_value("tavrin-server");
  out["providers"] = json::Value::array(std::move(providers));
  out["serverTime"] = text_value(server_time_text());
  out["sessionAliases"] = json::Value::object({});
  out["sessions"] = json::Value::array(std::move(items));
  co_return json_response(json::Value::object(std::move(out)));
}

}  // namespace dz::api
