#include "api/api_records.h"

#include <string>

namespace dz::api {

json::Value i64_value(std::int64_t n) { return json::Value::number(std::to_string(n)); }
json::Value u64_value(std::uint64_t n) { return json::Value::number(std::to_string(n)); }

void write_task_status_field(json::Writer& w, TaskStatus status) {
  w.key("status");
  w.string(wire_name(status));
}

}  // namespace dz::api
