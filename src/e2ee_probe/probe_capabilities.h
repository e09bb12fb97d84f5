// What the daemon claims about a running Codex task, read over the
// encrypted channel: its capabilities, its process tree, the older
// single-process snapshot, and two pages of its conversation.
#pragma once

#include <string>

#include "e2ee_probe/probe_session.h"
#include "platform/any_error.h"
#include "platform/result.h"
#include "platform/task.h"

namespace dz::probe {

/// Checks the task-bound reads of a running task; the two switches add
/// heartbeat windows while the conversation and the process tree are read.
Task<Result<void, AnyError>> probe_task_capabilities(ProbeSession& probe, const std::string& task_id,
                                                     bool history_liveness, bool process_tree_liveness);

}  // namespace dz::probe
