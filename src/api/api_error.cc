#include "api/api_error.h"

#include <cstdio>

namespace dz::api {

HttpResponse api_error_response(const ApiError& error) {
  // Written in the sorted-key order of a value map: error, message, ok.
  std::string body;
  body.reserve(128);
  json::Writer w(body);
  w.begin_object();
  w.key("error");
  w.string(error.code);
  w.key("message");
  w.string(error.message);
  w.key("ok");
  w.boolean(false);
  w.end_object();
  return HttpResponse::json(error.status, std::move(body));
}

HttpResponse json_response(std::string body) { return HttpResponse::json(200, std::move(body)); }

HttpResponse json_response(const json::Value& value) {
  std::string body;
  body.reserve(128);
  json::Writer(body).value(value);
  return HttpResponse::json(200, std::move(body));
}

ApiError api_bad_request(std::string_view code, std::string message) { return {std::move(message), code, 400}; }
ApiError api_internal_error(std::string_view code, std::string message) { return {std::move(message), code, 500}; }
ApiError invalid_bridge_response_error(std::string message) {
  return {std::move(message), "invalid_bridge_response", 500};
}
ApiError task_not_found_error(std::string message) { return {std::move(message), "task_not_found", 404}; }

ApiError task_error_to_api_error(const TaskError& error) {
  switch (error.kind) {
    case TaskError::Kind::NotFound: return {error.display(), "task_not_found", 404};
    case TaskError::Kind::DuplicateSession: return {error.display(), "duplicate_session", 400};
    case TaskError::Kind::Runtime: return {error.display(), "task_runtime_failed", 503};
    case TaskError::Kind::Persistence: return {error.display(), "task_persistence_failed", 500};
  }
  return {error.display(), "task_persistence_failed", 500};
}

namespace {
// Days since 1970-01-01 to a proleptic Gregorian date (Howard Hinnant's
// civil_from_days).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += (m <= 2);
}
}  // namespace

std::string format_rfc3339_utc(std::int64_t unix_ms) {
  std::int64_t secs = unix_ms / 1000;
  std::int64_t rem = unix_ms % 1000;
  if (rem < 0) {
    rem += 1000;
    secs -= 1;
  }
  std::int64_t days = secs / 86400;
  std::int64_t sod = secs % 86400;
  if (sod < 0) {
    sod += 86400;
    days -= 1;
  }
  std::int64_t year;
  unsigned month, day;
  civil_from_days(days, year, month, day);
  if (year < 0 || year > 9999) return "1970-01-01T00:00:00Z";
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld", static_cast<long long>(year), month,
                        day, static_cast<long long>(sod / 3600), static_cast<long long>(sod / 60 % 60),
                        static_cast<long long>(sod % 60));
  std::string out(buf, static_cast<std::size_t>(n));
  if (rem != 0) {
    char frac[8];
    std::snprintf(frac, sizeof frac, "%03lld", static_cast<long long>(rem));
    std::string f(frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  out += "Z";
  return out;
}

}  // namespace dz::api
