#include "api/api_records.h"

#include <string>

#include "api/computer_policy.h"

namespace dz::api {

json::Value i64_value(std::int64_t n) { return json::Value::number(std::to_string(n)); }
json::Value u64_value(std::uint64_t n) { return json::Value::number(std::to_string(n)); }

json::Value managed_task_to_value(const ManagedTask& task) {
  json::Value::Object spec;
  spec["session"] = json::Value::string(task.spec.session);
  spec["provider"] = json::Value::string(std::string(wire_name(task.spec.provider)));
  spec["projectName"] = json::Value::string(task.spec.project_name);
  spec["workingDirectory"] = json::Value::string(task.spec.working_directory);
  spec["resumeCommand"] =
      task.spec.resume_command ? json::Value::string(*task.spec.resume_command) : json::Value::null();
  if (task.spec.codex_permission_mode == CodexPermissionMode::FullAccess) {
    write_codex_permission_field(spec, task.spec.codex_permission_mode);
  }
  json::Value::Object out;
  out["id"] = json::Value::string(task.id);
  out["spec"] = json::Value::object(std::move(spec));
  out["status"] = json::Value::string(std::string(wire_name(task.status)));
  out["detail"] = json::Value::string(task.detail);
  out["createdAtMs"] = i64_value(task.created_at_ms);
  out["updatedAtMs"] = i64_value(task.updated_at_ms);
  return json::Value::object(std::move(out));
}

void write_task_status_field(json::Writer& w, TaskStatus status) {
  w.key("status");
  w.string(wire_name(status));
}

}  // namespace dz::api
