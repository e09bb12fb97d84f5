/*
 * Builds new task and command records and converts records to and from JSON. Each JSON record type
 * has one constexpr field table that both write_fields and read_record_of use, so a changed key or
 * position takes effect in both directions at once. The string helpers run the same writers over a
 * local buffer. TaskError::debug is defined here as well.
 */
#include "control/task_records.h"

#include <tuple>

#include "control/record_fields.h"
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
  // One clock reading serves both stamps, so a new task starts with equal times; two readings
  // could differ by a millisecond.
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

namespace {

using control::fields::null_when_absent;
using control::fields::omit_when_default;
using control::fields::read_record_of;
using control::fields::req;
using control::fields::write_fields;

// Full access is the only permission mode that is written: a spec that
// inherits the agent's own setting reads back the same without the key.
constexpr auto kTaskSpec = std::tuple{
    req("session", &TaskSpec::session),
    req("provider", &TaskSpec::provider),
    req("projectName", &TaskSpec::project_name),
    req("workingDirectory", &TaskSpec::working_directory),
    null_when_absent("resumeCommand", &TaskSpec::resume_command),
    omit_when_default("codexPermissionMode", &TaskSpec::codex_permission_mode),
};
// The array form must reach the resume command, which is always written;
// the permission mode may be left off its end.
constexpr std::size_t kTaskSpecMinElements = 5;

// Entry order matters as much as the keys: the array form is read by position, so moving an entry
// changes which member an element fills.
constexpr auto kManagedTask = std::tuple{
    req("id", &ManagedTask::id),
    req("spec", &ManagedTask::spec),
    req("status", &ManagedTask::status),
    req("detail", &ManagedTask::detail),
    req("createdAtMs", &ManagedTask::created_at_ms),
    req("updatedAtMs", &ManagedTask::updated_at_ms),
};

constexpr auto kResumeCredentialGrant = std::tuple{
    req("deviceId", &ResumeCredentialGrant::device_id),
    req("credential", &ResumeCredentialGrant::credential),
    req("expiresAtMs", &ResumeCredentialGrant::expires_at_ms),
};

}  // namespace

void write_task_spec_json(const TaskSpec& s, json::Writer& w) { write_fields(w, s, kTaskSpec); }

void write_managed_task_json(const ManagedTask& t, json::Writer& w) { write_fields(w, t, kManagedTask); }

void write_resume_credential_grant_json(const ResumeCredentialGrant& g, json::Writer& w) {
  write_fields(w, g, kResumeCredentialGrant);
}

// Of the six table entries only the last may be missing from an array: five elements ending with
// the resume command are enough, four are not.
json::ReadResult<TaskSpec> read_task_spec_json(json::Reader& r) {
  return read_record_of<TaskSpec>(r, kTaskSpec, {.min_array_len = kTaskSpecMinElements});
}

json::ReadResult<ManagedTask> read_managed_task_json(json::Reader& r) {
  return read_record_of<ManagedTask>(r, kManagedTask, {});
}

json::ReadResult<ResumeCredentialGrant> read_resume_credential_grant_json(json::Reader& r) {
  return read_record_of<ResumeCredentialGrant>(r, kResumeCredentialGrant, {.unknown = json::UnknownKeys::Refuse});
}

std::string task_spec_to_json(const TaskSpec& spec) {
  // The writer fills this string in place, so it must be declared before the writer and outlive
  // it.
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
// The cause is quoted for Runtime and Persistence only; with the other kinds a non-empty text
// would not show.
std::string TaskError::debug() const {
  switch (kind) {
    case Kind::NotFound: return "NotFound";
    case Kind::DuplicateSession: return "DuplicateSession";
    case Kind::Runtime: return "Runtime(" + debug_quote(text) + ")";
    case Kind::Persistence: return "Persistence(" + debug_quote(text) + ")";
  }
  // Reached only if kind holds a value outside the enum, since every enumerator returns above.
  return {};
}
}  // namespace dz
