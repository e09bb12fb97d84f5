// The agent operations of a phone: Codex conversation history, agent
// history lists and resumes, task monitor status and managed process trees.
// They run as the session's in-flight operation; the dispatcher has already
// authorised the device, checked identifiers and limits and found the task.
#pragma once

#include "daemon/state/app_state.h"
#include "e2ee_peer/peer_records.h"
#include "platform/task.h"

namespace dz {

/// The code and message of a request this desktop cannot serve yet.
inline constexpr std::string_view kPeerOperationUnavailableCode = "operation_unavailable";
inline constexpr std::string_view kPeerOperationUnavailableMessage = "电脑端暂不支持这项操作，请更新电脑端程序。";

Task<AgentOperationResult> run_agent_operation(AppState app, AgentOperationRequest request);

}  // namespace dz
