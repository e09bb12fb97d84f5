// The agent operations of a phone: Codex conversation history, agent
// history lists and resumes, task monitor status and managed process trees.
// They run as the session's in-flight operation; the dispatcher has already
// authorised the device, checked identifiers and limits and found the task.
//
// Codex reads hold the history service's lock from before the app-server is
// ensured until their results are mapped (and the thread cache updated),
// and never while a reply is measured or sent: all phones share one
// app-server. The lock lives in the operation's frame, so an operation its
// session drops (the phone gone) releases it too. A resume prepares a task
// launch (taking the launch lock) that its operation settles as "resume".
#pragma once

#include <string_view>

#include "e2ee_peer/peer_records.h"
#include "platform/task.h"
#include "services/app_state.h"

namespace dz {

/// Threads per listing and records per conversation page, at most.
inline constexpr std::uint16_t AGENT_HISTORY_PAGE_MAX = 30;
inline constexpr std::uint16_t CONVERSATION_PAGE_MAX = 80;
/// Prefix of the resume command of a task started from a Codex thread.
inline constexpr std::string_view kCodexResumePrefix = "codex resume ";

Task<AgentOperationResult> run_agent_operation(const AppState& app, AgentOperationRequest request);

}  // namespace dz
