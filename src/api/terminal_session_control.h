// POST "/api/resize", "/api/detach" and "/api/kill": sizing a managed task's
// tmux session, detaching the terminal clients attached to it, and stopping
// the task with confirmation of its end.
//
// Resize and kill act only on a session the bridge lists; kill then waits
// on runtime timers (never a blocked thread) for the stored status the stop
// job writes. Nothing here keeps state.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "api/http_types.h"
#include "api/task_api.h"
#include "api/task_api.h"
#include "control/json.h"
#include "platform/task.h"
#include "services/app_state.h"

namespace dz::api {

// Terminal sizes sent to tmux: below 40x12 agents' interfaces break up,
// above 240x80 a screen capture grows past what a client shows.
inline constexpr std::int64_t kDefaultTerminalCols = 100;
inline constexpr std::int64_t kMinTerminalCols = 40;
inline constexpr std::int64_t kMaxTerminalCols = 240;
inline constexpr std::int64_t kDefaultTerminalRows = 30;
inline constexpr std::int64_t kMinTerminalRows = 12;
inline constexpr std::int64_t kMaxTerminalRows = 80;
/// Longest wait of a kill for the task's end (the stop job's own bridge
/// request is bounded by 8 s).
inline constexpr std::chrono::milliseconds kKillConfirmTimeout{10000};

struct ResizeRequest {
  std::optional<std::string> session;
  std::optional<std::int64_t> cols;
  std::optional<std::int64_t> rows;
};

struct SessionRequest {
  std::optional<std::string> session;
};

/// How a kill waits for "stopped": every 20 ms; "任务结束确认超时。" on
/// time-out; a task gone from the list ends the wait with 404
/// "没有找到这个运行任务。".
TaskStateWait kill_state_wait();

/// Object or array form (every field present in the array); unknown keys
/// skipped.
json::ReadResult<ResizeRequest> read_resize_request(json::Reader& r);
json::ReadResult<SessionRequest> read_session_request(json::Reader& r);

/// The body of POST "/api/detach" and "/api/kill", or the framework's
/// plain-text refusal.
Result<SessionRequest, HttpResponse> extract_session_request(const HttpRequest& request);

Task<HttpResponse> resize_handler(const AppState& state, HttpRequest request);
Task<HttpResponse> detach_session_handler(const AppState& state, HttpRequest request);
Task<HttpResponse> kill_session_handler(const AppState& state, HttpRequest request);

}  // namespace dz::api
