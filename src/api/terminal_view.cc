/*
 * Answers the read-only terminal requests by joining two sources: the stored task record and what
 * the task bridge reports about its tmux session. The status handlers go through
 * resolve_with_bridge, the screen handler asks the bridge for a capture directly, and the session
 * list matches all stored tasks against the bridge's list by session name. A task the bridge does
 * not list is reported as not running by the status handlers and is left out of the session list.
 * Query parsing and time formatting are separate functions without shared state.
 */
#include "api/terminal_view.h"

#include <time.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <tuple>
#include <utility>
#include <vector>

#include "api/api_error.h"
#include "api/desktop_api.h"
#include "api/provider_catalog.h"
#include "api/query_string.h"
#include "api/record_answer.h"
#include "api/terminal_session.h"
#include "storage/task_store.h"
#include "tasks/task_manager.h"

namespace dz::api {

namespace {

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
  // Reached only by a value outside the named enumerators; the switch has no default label, so
  // compilers can warn when a new status is not handled.
  return "failed";
}

struct Pane {
  std::string current_command;
  // Empty is written as JSON null. status_handler fills the pane from a bridge session entry and
  // passes no pid.
  std::optional<std::uint32_t> pid;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
};

// The key is written in either case, with null when the bridge lists no session, so a client
// always finds "pane" in the answer.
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

// The answers below have their keys in ascending byte order, as the
// desktop client has always received them; each table lists them in that
// order.
namespace fields = control::fields;
using fields::req;
using fields::Tag;

struct TaskAbout {
  std::string revision;
  std::string source = "terminal";
  std::string started_at;
  std::string status;
  std::string updated_at;
};
// The overload on Tag ties this table to its type, so TaskAbout can be written as a nested field
// of TaskStatusAnswer, whereas the tables of whole answers are passed to record_answer by name.
constexpr auto table(Tag<TaskAbout>) {
  return std::tuple{
      req("revision", &TaskAbout::revision),
      req("source", &TaskAbout::source),
      req("startedAt", &TaskAbout::started_at),
      req("status", &TaskAbout::status),
      req("updatedAt", &TaskAbout::updated_at),
  };
}

struct TaskStatusAnswer {
  bool ok = true;
  bool running = false;
  std::string server_time;
  std::string session;
  TaskAbout task;
};
constexpr auto kTaskStatusAnswer = std::tuple{
    req("ok", &TaskStatusAnswer::ok),
    req("running", &TaskStatusAnswer::running),
    req("serverTime", &TaskStatusAnswer::server_time),
    req("session", &TaskStatusAnswer::session),
    req("task", &TaskStatusAnswer::task),
};

struct ScreenAnswer {
  bool ok = true;
  bool running = false;
  std::string screen;
  std::string server_time;
  std::string session;
};
constexpr auto kScreenAnswer = std::tuple{
    req("ok", &ScreenAnswer::ok),
    req("running", &ScreenAnswer::running),
    req("screen", &ScreenAnswer::screen),
    req("serverTime", &ScreenAnswer::server_time),
    req("session", &ScreenAnswer::session),
};

// A provider inside a session: its catalog entry, written by the catalog.
struct CatalogEntry {
  static void write(json::Writer& w, const ProviderCatalogEntry& entry) { write_provider_catalog_entry_json(entry, w); }
};

struct SessionItem {
  std::string created_at;
  std::string current_command;
  std::string current_path;
  std::uint16_t height = 0;
  std::string mode;
  std::string project_name;
  // Named apart from its JSON key "protected", which is a reserved word in C++.
  bool is_protected = false;
  ProviderCatalogEntry provider;
  bool selected = false;
  std::string session;
  std::uint16_t width = 0;
};
constexpr auto table(Tag<SessionItem>) {
  return std::tuple{
      req("createdAt", &SessionItem::created_at),
      req("currentCommand", &SessionItem::current_command),
      req("currentPath", &SessionItem::current_path),
      req("height", &SessionItem::height),
      req("mode", &SessionItem::mode),
      req("projectName", &SessionItem::project_name),
      req("protected", &SessionItem::is_protected),
      req<CatalogEntry>("provider", &SessionItem::provider),
      req("selected", &SessionItem::selected),
      req("session", &SessionItem::session),
      req("width", &SessionItem::width),
  };
}

void write_empty_object(json::Writer& w) {
  w.begin_object();
  w.end_object();
}
void write_empty_array(json::Writer& w) {
  w.begin_array();
  w.end_array();
}

// An empty bridge means that the bridge answered and does not list the session. A bridge that
// could not be asked is an error of resolve_with_bridge instead and never yields this struct.
struct ResolvedSession {
  ManagedTask task;
  std::optional<wsl_bridge::BridgeSession> bridge;
};

Task<Result<ResolvedSession, ApiError>> resolve_with_bridge(const AppState& state, std::optional<std::string> session) {
  auto task = co_await resolve_managed_session(state, std::move(session));
  if (!task) co_return fail(std::move(task).error());
  // The lookup uses the name stored in the task, not the requested one, because the request may
  // have named no session at all.
  auto listed = co_await find_bridge_session(state, task->spec.session);
  if (!listed) co_return fail(std::move(listed).error());
  co_return ResolvedSession{std::move(*task), std::move(*listed)};
}

}  // namespace

Result<ScreenQuery, HttpResponse> extract_screen_query(const HttpRequest& request) {
  static constexpr std::array<std::string_view, 2> kKeys{"session", "lines"};
  auto fields = read_query_fields(request.query(), kKeys);
  if (!fields) return fail(std::move(fields).error());
  // The values are taken by position, so these indexes must follow the order of kKeys: 0 is
  // "session", 1 is "lines". The text of "lines" is not checked here; an unusable number falls
  // back to the default later instead of refusing the request.
  return ScreenQuery{std::move((*fields)[0]), std::move((*fields)[1])};
}

// Parses the text as a double and narrows it only after the range checks. "119.9" gives 119, "-3"
// gives 20, "1e3" gives 500, and "abc" gives 120.
std::uint16_t screen_lines_from_query(const std::optional<std::string>& lines) {
  if (!lines) return kDefaultScreenLines;
  std::string_view text = *lines;
  // from_chars takes no leading "+" (and no hexadecimal, no white space).
  if (!text.empty() && text.front() == '+') {
    // One plus sign is dropped by hand. A second sign has to be refused here, since from_chars
    // would accept the minus in "+-5" and read it as -5.
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return kDefaultScreenLines;
  }
  if (text.empty()) return kDefaultScreenLines;
  double value = 0;
  const char* end = text.data() + text.size();
  auto [stop, ec] = std::from_chars(text.data(), end, value, std::chars_format::general);
  // The whole text must be consumed: "50x" stops at the x, and "0x10" stops after its first zero,
  // so both give the default.
  if (stop != end) return kDefaultScreenLines;
  // from_chars leaves value untouched on a range error, so it would still be 0 here. With strtod,
  // "1e400" becomes infinity and ends as the default 120, while "1e-400" becomes a value near zero
  // and ends as the minimum 20.
  if (ec == std::errc::result_out_of_range) {
    // Well-formed but beyond a double: strtod gives the infinity or the
    // zero it rounds to.
    value = std::strtod(std::string(text).c_str(), nullptr);
  } else if (ec != std::errc()) {
    return kDefaultScreenLines;
  }
  // Infinity and NaN must be sorted out before the comparisons: infinity would otherwise count as
  // the maximum, and NaN fails both comparisons and would reach the cast.
  if (!std::isfinite(value)) return kDefaultScreenLines;
  // Both bounds are tested on the double, because converting a double that does not fit the
  // integer type is undefined behaviour.
  if (value <= static_cast<double>(kMinScreenLines)) return kMinScreenLines;
  if (value >= static_cast<double>(kMaxScreenLines)) return kMaxScreenLines;
  return static_cast<std::uint16_t>(value);  // truncates toward zero
}

// Splits the reading into whole seconds and a remainder of 100 ns units, then puts the fraction in
// front of the final "Z". For example, 12,500,000 ticks give second 1 and remainder 2,500,000,
// hence "1970-01-01T00:00:01.25Z".
std::string format_rfc3339_utc_ticks(std::int64_t unix_ticks) {
  std::int64_t secs = unix_ticks / 10'000'000;
  std::int64_t rem = unix_ticks % 10'000'000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. Borrowing
  // one second makes it positive: -1 tick becomes second -1 with remainder 9,999,999.
  if (rem < 0) {
    rem += 10'000'000;
    secs -= 1;
  }
  std::string whole = format_rfc3339_utc(secs * 1000);
  // An epoch text for a nonzero second count does not represent the reading, so no fraction is
  // attached to it.
  if (rem == 0 || (whole == "1970-01-01T00:00:00Z" && secs != 0)) return whole;
  char digits[8];
  // The remainder is below 10,000,000, so seven padded digits and the terminating null fill the
  // buffer exactly. The padding keeps the place value: 50 ticks must read "0000050", not "50".
  std::snprintf(digits, sizeof digits, "%07lld", static_cast<long long>(rem));
  // The remainder is nonzero here, so at least one digit other than 0 stays and the trimming loop
  // cannot empty the string.
  std::string fraction(digits);
  while (fraction.back() == '0') fraction.pop_back();
  whole.pop_back();  // the "Z"
  return whole + "." + fraction + "Z";
}

std::string server_time_text() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  // One tick is 100 ns, so a second holds 10,000,000 of them and the nanosecond part is divided by
  // 100, dropping anything finer.
  return format_rfc3339_utc_ticks(static_cast<std::int64_t>(ts.tv_sec) * 10'000'000 + ts.tv_nsec / 100);
}

// The query is taken by value so that it lives in the coroutine frame across suspensions; state is
// only a reference and must outlive the task.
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
  // The keys are written one by one here rather than from a table, and no sorted writer is
  // requested, so moving a call changes the key order of the answer.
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
  TaskStatusAnswer answer;
  // running says whether the bridge lists the session, while the status word below comes from the
  // stored record. The two are read separately and can differ, for instance "working" with running
  // false.
  answer.running = resolved->bridge.has_value();
  answer.server_time = server_time_text();
  answer.session = task.spec.session;
  // The revision is the task id, so a status change shows in status and updatedAt rather than
  // here.
  answer.task.revision = task.id;
  answer.task.started_at = format_rfc3339_utc(task.created_at_ms);
  answer.task.status = task_state_word(task.status);
  answer.task.updated_at = format_rfc3339_utc(task.updated_at_ms);
  co_return record_answer(answer, kTaskStatusAnswer);
}

// Does not look the session up first: the capture request goes out at once, and both the running
// flag and the session name in the answer come from the bridge's reply.
Task<HttpResponse> screen_handler(const AppState& state, ScreenQuery query) {
  auto task = co_await resolve_managed_session(state, std::move(query.session));
  if (!task) co_return api_error_response(task.error());
  wsl_bridge::BridgeCommand capture =
      wsl_bridge::command::CaptureScreen{task->spec.session, screen_lines_from_query(query.lines)};
  auto reply = co_await terminal_bridge_request(state, std::move(capture));
  if (!reply) co_return api_error_response(reply.error());
  // Non-const, so that the screen text and the session name can be moved out of the reply instead
  // of copied.
  auto* screen = std::get_if<wsl_bridge::payload::Screen>(&*reply);
  if (!screen) co_return api_error_response(invalid_bridge_response_error("任务桥返回了错误的终端快照。"));
  ScreenAnswer answer;
  answer.running = screen->running;
  answer.screen = std::move(screen->text);
  answer.server_time = server_time_text();
  answer.session = std::move(screen->session);
  co_return record_answer(answer, kScreenAnswer);
}

// Reads the stored tasks and the bridge's sessions once each and joins them in memory. A failure
// of either ends the request, so no partial list is sent.
Task<HttpResponse> list_sessions_handler(const AppState& state) {
  auto tasks = co_await state.tasks->store()->list_tasks();
  if (!tasks) co_return api_error_response(task_error_to_api_error(tasks.error()));
  auto bridge_sessions = co_await list_bridge_sessions(state);
  if (!bridge_sessions) co_return api_error_response(bridge_sessions.error());

  std::string default_session = "orvanel";
  AgentProvider default_provider = AgentProvider::Codex;
  // The first live task in store order supplies both defaults. The bridge is not consulted for
  // this, so the default session may be missing from the list built below. With no live task the
  // initial values above stand.
  for (const ManagedTask& task : *tasks) {
    if (!is_live(task.status)) continue;
    default_session = task.spec.session;
    default_provider = task.spec.provider;
    break;
  }
  std::vector<SessionItem> items;
  for (const ManagedTask& task : *tasks) {
    // Stopping is admitted explicitly here, while the choice of the default above tests is_live
    // alone.
    if (!is_live(task.status) && task.status != TaskStatus::Stopping) continue;
    const wsl_bridge::BridgeSession* bridge = nullptr;
    for (const wsl_bridge::BridgeSession& s : *bridge_sessions) {
      if (s.session == task.spec.session) {
        bridge = &s;
        break;
      }
    }
    // A stored task without a tmux session has no command, path or size to show, so it is skipped.
    if (!bridge) continue;
    SessionItem item;
    item.created_at = format_rfc3339_utc(task.created_at_ms);
    item.current_command = bridge->current_command;
    item.current_path = bridge->working_directory;
    item.height = bridge->rows;
    item.mode = task.spec.resume_command ? "resume" : "new";
    item.project_name = task.spec.project_name;
    item.provider = provider_catalog_entry(task.spec.provider);
    item.session = task.spec.session;
    item.width = bridge->columns;
    items.push_back(std::move(item));
  }

  // The provider entries are written in their field order; the sorted
  // writer puts every object of the answer in key order.
  co_return written_json_response(
      [&](json::Writer& w) {
        w.begin_object();
        w.key("aliases");
        write_empty_object(w);
        w.key("defaultProvider");
        w.string(wire_name(provider_catalog_entry(default_provider).id));
        w.key("defaultSession");
        w.string(default_session);
        w.key("monitoredProcesses");
        write_empty_array(w);
        w.key("ok");
        w.boolean(true);
        w.key("processes");
        write_empty_array(w);
        w.key("protectedSession");
        w.string("tavrin-server");
        w.key("providers");
        write_provider_catalog_json(w);
        w.key("serverTime");
        w.string(server_time_text());
        w.key("sessionAliases");
        write_empty_object(w);
        w.key("sessions");
        fields::write_value(w, items);
        w.end_object();
      },
      json::Writer::Keys::Sorted);
}

}  // namespace dz::api
