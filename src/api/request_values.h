// Value readers shared by the local API's request records: optional fields
// that accept null, and lists of strings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "control/json.h"

namespace dz::api {

/// A string, or none for null.
json::ReadResult<std::optional<std::string>> read_optional_string(json::Reader& r);
/// A signed 64-bit integer, or none for null.
json::ReadResult<std::optional<std::int64_t>> read_optional_i64(json::Reader& r);
/// An unsigned 64-bit integer, or none for null.
json::ReadResult<std::optional<std::uint64_t>> read_optional_u64(json::Reader& r);
/// An array of strings (null refused).
json::ReadResult<std::vector<std::string>> read_string_list(json::Reader& r);

}  // namespace dz::api
