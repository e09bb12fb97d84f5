/*
 * Turns Unix timestamps in milliseconds or microseconds into UTC date-time text. Both formatters
 * first split off the fraction with floor_split, so it is never negative, then pass the whole
 * seconds through civil_time and append_seconds_text. They differ in the fraction: one trims it,
 * the other keeps six digits.
 */
#include "platform/rfc3339.h"

#include <cstdio>

namespace dz {
namespace {

struct CivilTime {
  std::int64_t year;
  unsigned month, day, hour, minute, second;
};

// The UTC calendar time of Unix seconds, on the proleptic Gregorian
// calendar (Howard Hinnant's civil_from_days, valid for any int64 day).
CivilTime civil_time(std::int64_t secs) {
  std::int64_t z = secs / 86400;
  std::int64_t sod = secs % 86400;
  if (sod < 0) {
    sod += 86400;
    z -= 1;
  }
  // Moves day zero to 1 March of year 0, so a leap day falls at the end of its year. Unix day 0
  // becomes 719468: era 4, yoe 369, doy 306, which gives 1 January 1970.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  CivilTime t{};
  t.day = doy - (153 * mp + 2) / 5 + 1;
  t.month = mp < 10 ? mp + 3 : mp - 9;
  t.year = static_cast<std::int64_t>(yoe) + era * 400 + (t.month <= 2);
  t.hour = static_cast<unsigned>(sod / 3600);
  t.minute = static_cast<unsigned>(sod / 60 % 60);
  t.second = static_cast<unsigned>(sod % 60);
  return t;
}

// Splits a count of 1/`unit` seconds into whole seconds and a remainder in
// [0, unit), rounding toward the past.
std::int64_t floor_split(std::int64_t value, std::int64_t unit, std::int64_t& rem) {
  std::int64_t secs = value / unit;
  rem = value % unit;
  // Division truncates toward zero: -1 with unit 1000 gives 0 and -1, corrected here to second -1
  // and remainder 999.
  if (rem < 0) {
    rem += unit;
    secs -= 1;
  }
  return secs;
}

void append_seconds_text(std::string& out, const CivilTime& t) {
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02u", static_cast<long long>(t.year), t.month,
                        t.day, t.hour, t.minute, t.second);
  out.append(buf, static_cast<std::size_t>(n > 0 ? n : 0));
}

}  // namespace

std::string format_rfc3339_utc(std::int64_t unix_ms) {
  std::int64_t rem = 0;
  const CivilTime t = civil_time(floor_split(unix_ms, 1000, rem));
  if (t.year < 0 || t.year > 9999) return "1970-01-01T00:00:00Z";
  std::string out;
  append_seconds_text(out, t);
  if (rem != 0) {
    char frac[8];
    std::snprintf(frac, sizeof frac, ".%03lld", static_cast<long long>(rem));
    // The remainder is nonzero, so trimming stops at a digit before reaching the point: 120 gives
    // ".12".
    std::string f(frac);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  out += "Z";
  return out;
}

void append_rfc3339_micros(std::string& out, std::int64_t unix_micros) {
  std::int64_t micros = 0;
  append_seconds_text(out, civil_time(floor_split(unix_micros, 1'000'000, micros)));
  char frac[16];
  int n = std::snprintf(frac, sizeof frac, ".%06lldZ", static_cast<long long>(micros));
  out.append(frac, static_cast<std::size_t>(n > 0 ? n : 0));
}

}  // namespace dz
