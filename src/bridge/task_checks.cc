/*
 * Gathers the outcome of the shared validators, of one stat call and of a key lookup for the
 * bridge's callers. The session and agent-command checks pass their errors through
 * from_request_error, the directory check picks its fault codes itself, and an unknown key gives
 * an empty view rather than a fault. The functions share no changing state and can be called in
 * any order.
 */
#include "bridge/task_checks.h"

#include <sys/stat.h>

#include <array>

#include "agent_commands/agent_launch_command.h"
#include "agent_commands/project_directory.h"
#include "agent_commands/session_names.h"
#include "control/terminal_keys.h"

namespace dz::bridge {
namespace {

// A kind without a case of its own comes out as InvalidSessionName, so a new kind with another
// meaning needs its own case.
BridgeFault from_request_error(const BridgeRequestError& e) {
  switch (e.kind) {
    case BridgeRequestError::Kind::ServiceSession: return fault(Errc::ServiceSession);
    case BridgeRequestError::Kind::UnsupportedResumeCommand: return fault(Errc::UnsupportedResumeCommand);
    case BridgeRequestError::Kind::PermissionModeNotApplicable: return fault(Errc::PermissionModeNotApplicable);
    case BridgeRequestError::Kind::InvalidProjectDirectory: return fault(Errc::InvalidProjectDirectory);
    default: return fault(Errc::InvalidSessionName);
  }
}

}  // namespace

Result<void, BridgeFault> check_session_name(std::string_view session) {
  if (auto r = validate_tmux_session_name(session); !r) return fail(from_request_error(r.error()));
  return {};
}

Result<void, BridgeFault> check_working_directory(std::string_view path) {
  // The text is checked before stat, because c_str() would end at an embedded NUL and another path
  // would be looked up.
  if (!is_linux_path(path)) return fail(fault(Errc::InvalidProjectDirectory));
  struct stat st {};
  // stat follows symbolic links, so a link to a directory passes.
  if (::stat(std::string(path).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail(fault(Errc::ProjectDirectoryMissing));
  }
  return {};
}

Result<std::vector<std::string>, BridgeFault> agent_command_line(const TaskSpec& spec) {
  auto command = build_agent_launch_command(spec);
  if (!command) return fail(from_request_error(command.error()));
  std::vector<std::string> argv{std::string(command->program)};
  argv.insert(argv.end(), command->args.begin(), command->args.end());
  return argv;
}

std::string_view tmux_key_name(std::string_view key) {
  // By key code, in the order of control::TerminalKey.
  static constexpr std::array<std::string_view, 17> kTmuxNames{
      "Enter", "Escape", "Tab",  "BSpace", "DC",  "Up",  "Down", "Left", "Right",
      "PPage", "NPage",  "Home", "End",    "C-c", "C-d", "C-z",  "C-l",
  };
  // This compares counts only: a key inserted in the middle of the enum needs its tmux name at the
  // same position.
  static_assert(kTmuxNames.size() == control::kTerminalKeyNames.size());
  auto k = control::parse_terminal_key(key);
  if (!k) return {};
  return kTmuxNames[static_cast<std::size_t>(*k)];
}

}  // namespace dz::bridge
