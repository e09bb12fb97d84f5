// The command line of an agent task: program and argument vector derived
// from a TaskSpec. Task launch and start_task build it only to prove that a
// specification yields a valid command before the task is created; the task
// bridge receives the TaskSpec itself. Never joined into a shell string.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent_commands/bridge_request_error.h"
#include "control/task_records.h"
#include "platform/result.h"

namespace dz {

struct AgentLaunchCommand {
  std::string_view program;  // "codex", "claude", "kimi" or "qwen"
  std::vector<std::string> args;

  friend bool operator==(const AgentLaunchCommand&, const AgentLaunchCommand&) = default;
};

/// Reads the TaskSpec's provider, resume command and Codex permission mode.
/// UnsupportedResumeCommand for a resume command that does not parse (this
/// wins), PermissionModeNotApplicable for full access on another agent.
/// Codex with full access gets "--sandbox danger-full-access
/// --ask-for-approval never" ahead of any resume arguments.
Result<AgentLaunchCommand, BridgeRequestError> build_agent_launch_command(const TaskSpec& spec);

}  // namespace dz
