// RFC 3339 time texts in UTC: the one formatter behind the API's time
// stamps, Codex history turns and the log's line header.
#pragma once

#include <cstdint>
#include <string>

namespace dz {

/// RFC 3339 UTC text of Unix milliseconds: seconds precision, then the
/// sub-second digits without trailing zeros when not zero
/// ("2026-03-01T12:00:00.5Z"); years outside 0..9999 give
/// "1970-01-01T00:00:00Z".
std::string format_rfc3339_utc(std::int64_t unix_ms);

/// Appends the RFC 3339 UTC text of Unix microseconds with all six fraction
/// digits ("2026-03-01T12:00:00.500000Z"), a fixed width for log columns.
void append_rfc3339_micros(std::string& out, std::int64_t unix_micros);

}  // namespace dz
