// The task snapshot a phone keeps its task list from, built to fit one
// encrypted message: its compact JSON never exceeds
// TASK_SNAPSHOT_BUDGET_BYTES. Every active task is always in it; finished
// tasks only while they fit; when the active tasks alone do not fit, the
// phone gets "task_snapshot_too_large" instead of a list that hides one.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/control_envelope.h"
#include "control/error_codes.h"
#include "control/task_records.h"
#include "platform/result.h"

namespace dz::control {

/// The channel's plaintext limit per message (0xF000).
inline constexpr std::size_t TASK_SNAPSHOT_BUDGET_BYTES = 61440;

inline constexpr std::string_view kTaskSnapshotTooLargeCode = "task_snapshot_too_large";
inline constexpr std::string_view kTaskSnapshotTooLargeMessage =
    "运行中的任务过多或任务信息过大，手机暂时无法读取完整任务列表。";

/// The envelope to send: the snapshot (active tasks first, then the
/// finished ones that fit, each group in the given order) or the
/// "task_snapshot_too_large" error. TaskSnapshotFailed when JSON writing
/// fails. The budget is measured on the very envelope that is returned.
Result<ControlEnvelope, ControlErrorCode> build_task_snapshot(std::vector<ManagedTask> tasks,
                                                              std::optional<std::string> default_working_directory);

}  // namespace dz::control
