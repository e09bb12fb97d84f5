#include "control/task_records.h"

#include <array>

#include "control/task_error.h"
#include "platform/any_error.h"
#include "platform/clock.h"
#include "platform/random.h"

namespace dz {

ManagedTask new_managed_task(TaskSpec spec) {
  ManagedTask t;
  t.id = new_uuid_v4_string();
  t.spec = std::move(spec);
  t.status = TaskStatus::Starting;
  std::int64_t now = now_unix_ms();
  t.created_at_ms = now;
  t.updated_at_ms = now;
  return t;
}

TaskCommand new_task_command() {
  TaskCommand c;
  c.command_id = new_uuid_v4_string();
  c.issued_at_ms = now_unix_ms();
  return c;
}

void write_task_spec_json(const TaskSpec& s, json::Writer& w) {
  w.begin_object();
  w.key("session");
  w.string(s.session);
  w.key("provider");
  w.string(wire_name(s.provider));
  w.key("projectName");
  w.string(s.project_name);
  w.key("workingDirectory");
  w.string(s.working_directory);
  w.key("resumeCommand");
  if (s.resume_command) {
    w.string(*s.resume_command);
  } else {
    w.null();
  }
  if (s.codex_permission_mode == CodexPermissionMode::FullAccess) {
    w.key("codexPermissionMode");
    w.string(wire_name(s.codex_permission_mode));
  }
  w.end_object();
}

void write_managed_task_json(const ManagedTask& t, json::Writer& w) {
  w.begin_object();
  w.key("id");
  w.string(t.id);
  w.key("spec");
  write_task_spec_json(t.spec, w);
  w.key("status");
  w.string(wire_name(t.status));
  w.key("detail");
  w.string(t.detail);
  w.key("createdAtMs");
  w.i64(t.created_at_ms);
  w.key("updatedAtMs");
  w.i64(t.updated_at_ms);
  w.end_object();
}

void write_resume_credential_grant_json(const ResumeCredentialGrant& g, json::Writer& w) {
  w.begin_object();
  w.key("deviceId");
  w.string(g.device_id);
  w.key("credential");
  w.string(g.credential);
  w.key("expiresAtMs");
  w.i64(g.expires_at_ms);
  w.end_object();
}

namespace {
template <class T, class F>
json::ReadResult<void> assign(json::ReadResult<T>&& r, F&& set) {
  if (!r) return std::move(r).failure();
  set(std::move(*r));
  return {};
}
}  // namespace

json::ReadResult<TaskSpec> read_task_spec_json(json::Reader& r) {
  static constexpr std::array<json::FieldSpec, 6> kFields{{
      {"session", true},
      {"provider", true},
      {"projectName", true},
      {"workingDirectory", true},
      {"resumeCommand", false},
      {"codexPermissionMode", false},
  }};
  TaskSpec s;
  json::RecordOptions opts;
  opts.min_array_len = 5;
  auto seen = json::read_record(r, kFields, opts, [&](std::size_t i) -> json::ReadResult<void> {
    switch (i) {
      case 0: return assign(r.read_string(), [&](std::string v) { s.session = std::move(v); });
      case 1: return assign(read_agent_provider(r), [&](AgentProvider v) { s.provider = v; });
      case 2: return assign(r.read_string(), [&](std::string v) { s.project_name = std::move(v); });
      case 3: return assign(r.read_string(), [&](std::string v) { s.working_directory = std::move(v); });
      case 4: {
        auto n = r.try_null();
        if (!n) return std::move(n).failure();
        if (*n) return {};
        return assign(r.read_string(), [&](std::string v) { s.resume_command = std::move(v); });
      }
      default:
        return assign(read_codex_permission_mode(r), [&](CodexPermissionMode v) { s.codex_permission_mode = v; });
    }
  });
  if (!seen) return std::move(seen).failure();
  return s;
}

json::ReadResult<ManagedTask> read_managed_task_json(json::Reader& r) {
  static constexpr std::array<json::FieldSpec, 6> kFields{{
      {"id", true},
      {"spec", true},
      {"status", true},
      {"detail", true},
      {"createdAtMs", true},
      {"updatedAtMs", true},
  }};
  ManagedTask t;
  auto seen = json::read_record(r, kFields, {}, [&](std::size_t i) -> json::ReadResult<void> {
    switch (i) {
      case 0: return assign(r.read_string(), [&](std::string v) { t.id = std::move(v); });
      case 1: return assign(read_task_spec_json(r), [&](TaskSpec v) { t.spec = std::move(v); });
      case 2: return assign(read_task_status(r), [&](TaskStatus v) { t.status = v; });
      case 3: return assign(r.read_string(), [&](std::string v) { t.detail = std::move(v); });
      case 4: return assign(r.read_i64(), [&](std::int64_t v) { t.created_at_ms = v; });
      default: return assign(r.read_i64(), [&](std::int64_t v) { t.updated_at_ms = v; });
    }
  });
  if (!seen) return std::move(seen).failure();
  return t;
}

json::ReadResult<ResumeCredentialGrant> read_resume_credential_grant_json(json::Reader& r) {
  static constexpr std::array<json::FieldSpec, 3> kFields{{
      {"deviceId", true},
      {"credential", true},
      {"expiresAtMs", true},
  }};
  ResumeCredentialGrant g;
  json::RecordOptions opts;
  opts.unknown = json::UnknownKeys::Refuse;
  auto seen = json::read_record(r, kFields, opts, [&](std::size_t i) -> json::ReadResult<void> {
    switch (i) {
      case 0: return assign(r.read_string(), [&](std::string v) { g.device_id = std::move(v); });
      case 1: return assign(r.read_string(), [&](std::string v) { g.credential = std::move(v); });
      default: return assign(r.read_i64(), [&](std::int64_t v) { g.expires_at_ms = v; });
    }
  });
  if (!seen) return std::move(seen).failure();
  return g;
}

std::string task_spec_to_json(const TaskSpec& spec) {
  std::string out;
  json::Writer w(out);
  write_task_spec_json(spec, w);
  return out;
}

std::string managed_task_to_json(const ManagedTask& task) {
  std::string out;
  json::Writer w(out);
  write_managed_task_json(task, w);
  return out;
}

}  // namespace dz

namespace dz {
std::string TaskError::debug() const {
  switch (kind) {
    case Kind::NotFound: return "NotFound";
    case Kind::DuplicateSession: return "DuplicateSession";
    case Kind::Runtime: return "Runtime(" + debug_quote(text) + ")";
    case Kind::Persistence: return "Persistence(" + debug_quote(text) + ")";
  }
  return {};
}
}  // namespace dz
