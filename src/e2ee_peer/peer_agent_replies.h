// The list replies of the agent operations, fitted to what one sealed
// message can carry: the compact JSON of the whole envelope, exactly as it
// will be sealed, must stay within MAX_E2EE_PLAINTEXT_BYTES. Each kind gives
// up elements from its own end until it fits:
//   agent_history_snapshot     the last items (has_more set);
//   conversation_history_page  the oldest records (has_more set, next_before
//                              moved to the new first record), never below
//                              one record;
//   managed_process_snapshot   the last processes (limited set, with the
//                              limited text).
// When nothing fits, the kind's "too large" refusal is the reply.
//
// Pure functions: no I/O, no lock.
#pragma once

#include <string_view>
#include <vector>

#include "control/history_records.h"
#include "control/messages.h"
#include "e2ee_peer/peer_records.h"
#include "wsl_bridge/bridge_reply.h"

namespace dz {

inline constexpr std::string_view kProcessTreeLimitedMessage =
    "仅显示当前受管任务进程树的前一部分；未查询其他会话或系统进程。";
inline constexpr std::string_view kProcessTreeFullMessage =
    "仅显示当前受管任务的 Agent 及其子进程；未查询其他会话或系统进程。";

/// The snapshot whole when it fits, else with fewer items; error
/// "agent_history_too_large" when even no item is over the budget.
AgentOperationResult fit_agent_history_snapshot(control::AgentHistorySnapshot snapshot);

/// The page whole when it fits, else without its oldest records; the task
/// error "conversation_history_too_large" when fewer than two records are
/// left and it is still over.
AgentOperationResult fit_conversation_page(control::ConversationHistoryPage page);

/// The snapshot whole when it fits, else without its last processes; the
/// task error "managed_process_tree_too_large" when even no process is over.
AgentOperationResult fit_process_snapshot(control::ManagedProcessSnapshot snapshot);

/// The bridge's processes of `task`, in the bridge's order, as the phone
/// sees them: named "<task id>:<pid>", with the task's session, provider,
/// project name and status.
std::vector<ManagedProcessSnapshotItem> process_snapshot_items(const ManagedTask& task,
                                                               std::vector<wsl_bridge::BridgeManagedProcess> processes);

}  // namespace dz
