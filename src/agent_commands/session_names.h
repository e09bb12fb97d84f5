// Task session names: the tmux session a user task runs in. Checked for
// every start_task, before a desktop terminal window is opened on a
// session, and for client-supplied names of the local API.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "agent_commands/bridge_request_error.h"
#include "platform/result.h"

namespace dz {

inline constexpr std::size_t MAX_TASK_SESSION_NAME_BYTES = 80;

/// The product's own service sessions, never controllable as user tasks.
/// Compared exactly (case-sensitive).
inline constexpr std::array<std::string_view, 5> RESERVED_SESSION_NAMES{
    "orvanel-server", "orvanel-ssh-remote", "tavrin-server", "tavrin-remote", "tavrin-wsl-bridge",
};

/// 1 to 80 bytes, an ASCII letter or digit first, then ASCII letters,
/// digits, "-", "." and "_" (so nothing tmux treats specially, such as ":"
/// or "="); InvalidSessionName otherwise, ServiceSession for a reserved
/// name.
Result<void, BridgeRequestError> validate_task_session_name(std::string_view name);

/// The name of a session that tmux creates as given: the task session name
/// rule above, and no "." either, which tmux turns into "_" when it creates
/// the session (the agent would then run under a name that no task
/// manages). The bridge refuses every other name, so a door that records a
/// task under a session name checks it with this rule first.
Result<void, BridgeRequestError> validate_tmux_session_name(std::string_view name);

/// The ASCII identifier shape shared by session names, conversation ids
/// and request ids: 1 to `max_bytes` bytes, a letter or digit first, then
/// letters, digits, "-", "." and "_".
bool is_ascii_identifier(std::string_view text, std::size_t max_bytes);

}  // namespace dz
