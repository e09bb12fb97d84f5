// The reading half of the terminal routes: GET "/api/status" (one managed
// session with its agent and pane), "/api/task-status" (the coarse state of
// one task), "/api/screen" (a capture of the visible screen) and
// "/api/sessions" (every live managed session, with the defaults of the
// client's session picker). They change nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/http_types.h"
#include "control/json.h"
#include "platform/result.h"
#include "platform/task.h"
#include "services/app_state.h"

namespace dz::api {

/// Screen lines asked of the bridge when the query names none or no usable
/// number, and the bounds of any number it names.
inline constexpr std::uint16_t kDefaultScreenLines = 120;
inline constexpr std::int64_t kMinScreenLines = 20;
inline constexpr std::int64_t kMaxScreenLines = 500;

/// The query of "/api/status", "/api/task-status" and "/api/screen".
struct ScreenQuery {
  std::optional<std::string> session;
  std::optional<std::string> lines;
};

/// Reads "session" and "lines"; a key given twice is the plain-text 400.
Result<ScreenQuery, HttpResponse> extract_screen_query(const HttpRequest& request);

/// The capture size for a "lines" text: a decimal floating-point number
/// (sign, fraction, exponent, "inf" and "nan" words; never hexadecimal),
/// truncated toward zero and brought into 20..500; 120 when absent,
/// unparsable, infinite or not a number.
std::uint16_t screen_lines_from_query(const std::optional<std::string>& lines);

/// RFC 3339 UTC text of a wall-clock reading in 100-nanosecond units: up to
/// seven sub-second digits, trailing zeros dropped.
std::string format_rfc3339_utc_ticks(std::int64_t unix_ticks);
/// The current time as such a text.
std::string server_time_text();

Task<HttpResponse> status_handler(const AppState& state, ScreenQuery query);
Task<HttpResponse> task_status_handler(const AppState& state, ScreenQuery query);
Task<HttpResponse> screen_handler(const AppState& state, ScreenQuery query);
Task<HttpResponse> list_sessions_handler(const AppState& state);

}  // namespace dz::api
