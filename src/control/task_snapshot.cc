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
  // Active tasks first, then finished ones, each group in the given order.
  // Positions only: the records move once, into the envelope.
  std::vector<std::size_t> order;
  order.reserve(tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (is_active(tasks[i].status)) order.push_back(i);
  }
  const std::size_t active_count = order.size();
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (!is_active(tasks[i].status)) order.push_back(i);
  }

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
  for (std::size_t k = 0; k < order.size(); ++k) {
    ManagedTask& t = tasks[order[k]];
    std::size_t candidate = total + task_json_length(t) + (chosen.empty() ? 0 : 1);
    if (candidate > TASK_SNAPSHOT_BUDGET_BYTES) {
      // An active task that does not fit spoils the whole list; a finished
      // one is left out and smaller ones after it may still fit.
      if (k < active_count) return too_large_reply();
      continue;
    }
    total = candidate;
    chosen.push_back(std::move(t));
  }

  std::get<TaskSnapshot>(envelope.body).tasks = std::move(chosen);
  return envelope;
}

}  // namespace dz::control
