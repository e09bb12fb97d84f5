// What the daemon claims about a running Codex task, read over the
// encrypted channel: its capabilities, its process tree, the older
// single-process snapshot (which must not invent process data), and two
// pages of its conversation, newest first, which must not overlap.
#pragma once

#include <span>
#include <string>

#include "control/history_records.h"
#include "e2ee_probe/probe_session.h"
#include "platform/any_error.h"
#include "platform/result.h"
#include "platform/task.h"

namespace dz::probe {

/// Checks the task-bound reads of a running task; the two switches add
/// heartbeat windows while the conversation and the process tree are read.
/// Fails with the first broken check's text, or with the session's own
/// failure ("websocket response timed out" after 3 s of silence).
Task<Result<void, AnyError>> probe_task_capabilities(ProbeSession& probe, const std::string& task_id,
                                                     bool history_liveness, bool process_tree_liveness);

/// Whether a process lacks what a phone shows of it: a pid, a command, a
/// state, an elapsed time or its session. (Its parent and arguments may
/// be absent.)
bool any_process_item_incomplete(std::span<const ManagedProcessSnapshotItem> processes);

/// Whether an item is not a plain app-server conversation entry: another
/// source, no id, an unknown role or kind, a meta that is not an object,
/// or hidden reasoning that the desktop should have left out.
bool any_conversation_item_invalid(std::span<const ConversationHistoryItem> items);

}  // namespace dz::probe
