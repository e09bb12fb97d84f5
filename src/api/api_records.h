// Pieces of the local API's answers shared by several modules: the "status"
// field of task answers, and integer values for value maps.
#pragma once

#include <cstdint>

#include "control/json.h"
#include "control/task_records.h"

namespace dz::api {

json::Value i64_value(std::int64_t n);
json::Value u64_value(std::uint64_t n);

/// Writes the key "status" and the wire text of `status`.
void write_task_status_field(json::Writer& w, TaskStatus status);

}  // namespace dz::api
