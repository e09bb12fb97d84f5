// The bridge's own checks of what the daemon sends. The daemon checks these
// values too, but the bridge acts on them inside WSL and re-checks them
// rather than trust its caller.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "bridge/bridge_error.h"
#include "control/task_records.h"
#include "platform/result.h"

namespace dz::bridge {

/// validate_tmux_session_name: the daemon's task session name rule, and no
/// "." (tmux silently turns it into "_", so the agent would run under a
/// name that no task manages). Fails with InvalidSessionName or
/// ServiceSession.
Result<void, BridgeFault> check_session_name(std::string_view session);

/// An absolute path of 1 to 4096 bytes without NUL, line feed or carriage
/// return (InvalidProjectDirectory) that names an existing directory
/// (ProjectDirectoryMissing).
Result<void, BridgeFault> check_working_directory(std::string_view path);

/// The agent's program and arguments for a task (build_agent_launch_command:
/// the provider's program, the full-access options for Codex, then the
/// canonical resume arguments). Fails with UnsupportedResumeCommand or
/// PermissionModeNotApplicable.
Result<std::vector<std::string>, BridgeFault> agent_command_line(const TaskSpec& spec);

/// The tmux key name for a terminal key name ("page_up" -> "PPage"), or
/// empty for anything else.
std::string_view tmux_key_name(std::string_view key);

}  // namespace dz::bridge
