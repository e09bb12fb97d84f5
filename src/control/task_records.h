// TaskSpec, ManagedTask, ResumeCredentialGrant and TaskCommand: the records
// that carry a managed task and a phone's resume right, with their JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "control/enums.h"
#include "control/json.h"

namespace dz {

/// What to run and where.
struct TaskSpec {
  std::string session;
  AgentProvider provider = AgentProvider::Codex;
  std::string project_name;
  std::string working_directory;
  std::optional<std::string> resume_command;
  CodexPermissionMode codex_permission_mode = CodexPermissionMode::Inherit;

  friend bool operator==(const TaskSpec&, const TaskSpec&) = default;
};

/// One task the desktop manages.
struct ManagedTask {
  std::string id;
  TaskSpec spec;
  TaskStatus status = TaskStatus::Starting;
  std::string detail;
  std::int64_t created_at_ms = 0;
  std::int64_t updated_at_ms = 0;

  friend bool operator==(const ManagedTask&, const ManagedTask&) = default;
};

/// The credential handed to a newly paired phone.
struct ResumeCredentialGrant {
  std::string device_id;
  std::string credential;
  std::int64_t expires_at_ms = 0;

  friend bool operator==(const ResumeCredentialGrant&, const ResumeCredentialGrant&) = default;
};

/// The receipt of a start, stop or open request.
struct TaskCommand {
  std::string command_id;
  std::int64_t issued_at_ms = 0;
};

/// A new task in "starting", created and updated now, with a fresh id.
ManagedTask new_managed_task(TaskSpec spec);
TaskCommand new_task_command();

void write_task_spec_json(const TaskSpec& spec, json::Writer& w);
void write_managed_task_json(const ManagedTask& task, json::Writer& w);
void write_resume_credential_grant_json(const ResumeCredentialGrant& grant, json::Writer& w);

/// Object or array form. TaskSpec and ManagedTask skip unknown keys;
/// ResumeCredentialGrant refuses them.
json::ReadResult<TaskSpec> read_task_spec_json(json::Reader& r);
json::ReadResult<ManagedTask> read_managed_task_json(json::Reader& r);
json::ReadResult<ResumeCredentialGrant> read_resume_credential_grant_json(json::Reader& r);

/// Convenience: the compact JSON of one record.
std::string task_spec_to_json(const TaskSpec& spec);
std::string managed_task_to_json(const ManagedTask& task);

}  // namespace dz
