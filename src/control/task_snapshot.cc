#include "control/task_snapshot.h"

#include <utility>

namespace dz::control {

namespace {

// Scratch buffers start at this size; one task's JSON rarely needs more
// than a few hundred bytes.
constexpr std::size_t kScratchCapacity = 128;

std::size_t task_json_length(const ManagedTask& task) {
  std::string scratch;
  scratch.reserve(kScratchCapacity);
  json::Writer w(scratch);
  write_managed_task_json(task, w);
  return scratch.size();
}

ControlEnvelope too_large_reply() {
  return new_control_envelope(Error{std::string(kTaskSnapshotTooLargeCode), std::string(kTaskSnapshotTooLargeMessage)});
}

}  // namespace

Result<ControlEnvelope, ControlErrorCode> build_task_snapshot(std::vector<ManagedTask> tasks,
                                                              std::optional<std::string> default_working_directory) {
  std::vector<ManagedTask> active;
  std::vector<ManagedTask> finished;
  for (ManagedTask& t : tasks) (is_active(t.status) ? active : finished).push_back(std::move(t));

  // The empty envelope fixes messageId and sentAtMs for good, and its "[]"
  // already holds the brackets the chosen tasks go between, so the running
  // total ends as the exact length of the final text.
  ControlEnvelope envelope =
      new_control_envelope(TaskSnapshot{{}, true, std::move(default_working_directory)});
  std::size_t total = 0;
  {
    std::string scratch;
    scratch.reserve(kScratchCapacity);
    if (!write_control_envelope_json(envelope, scratch)) return fail(ControlErrorCode::TaskSnapshotFailed);
    total = scratch.size();
  }

  std::vector<ManagedTask> chosen;
  chosen.reserve(active.size() + finished.size());
  for (ManagedTask& t : active) {
    total += task_json_length(t) + (chosen.empty() ? 0 : 1);
    if (total > TASK_SNAPSHOT_BUDGET_BYTES) return too_large_reply();
    chosen.push_back(std::move(t));
  }
  for (ManagedTask& t : finished) {
    std::size_t candidate = total + task_json_length(t) + (chosen.empty() ? 0 : 1);
    if (candidate > TASK_SNAPSHOT_BUDGET_BYTES) continue;
    total = candidate;
    chosen.push_back(std::move(t));
  }

  std::get<TaskSnapshot>(envelope.body).tasks = std::move(chosen);
  return envelope;
}

}  // namespace dz::control
