// Pieces of the local API's answers shared by several modules: a managed
// task as a JSON value map (inside the desktop snapshot), the "status"
// field of task answers, and integer values for value maps.
#pragma once

#include <cstdint>

#include "control/json.h"
#include "control/task_records.h"

namespace dz::api {

json::Value i64_value(std::int64_t n);
json::Value u64_value(std::uint64_t n);

/// A ManagedTask as a value map: keys sorted at every level; the TaskSpec's
/// "codexPermissionMode" only for "full-access", "resumeCommand" null when
/// the task has none.
json::Value managed_task_to_value(const ManagedTask& task);

/// Writes the key "status" and the wire text of `status`.
void write_task_status_field(json::Writer& w, TaskStatus status);

}  // namespace dz::api
