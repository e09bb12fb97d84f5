// Resume commands: how a task resumes an earlier agent conversation, e.g.
// "codex resume --last". build_resume_command writes the canonical form;
// parse_resume_command accepts each agent's usual option spellings and
// returns that same canonical form, so stored texts are always canonical.
//
// A resume command is an argument vector, never a shell string: `display`
// is only the text a task stores and shows, and `args` is what runs.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_commands/bridge_request_error.h"
#include "control/enums.h"
#include "platform/result.h"

namespace dz {

inline constexpr std::size_t MAX_RESUME_COMMAND_BYTES = 512;
inline constexpr std::size_t MAX_RESUME_SESSION_ID_BYTES = 160;

struct ResumeCommand {
  std::string display;                    // canonical text, program name first
  std::vector<std::string> args;          // the arguments after the program
  std::optional<std::string> session_id;  // present exactly for mode Session
  AgentProvider provider = AgentProvider::Codex;
  ResumeMode mode = ResumeMode::Picker;

  friend bool operator==(const ResumeCommand&, const ResumeCommand&) = default;
};

/// The agent's program name ("codex", "claude", "kimi", "qwen").
constexpr std::string_view agent_program(AgentProvider provider) { return wire_name(provider); }

/// A conversation identifier: 1 to 160 bytes, an ASCII letter or digit
/// first, then ASCII letters, digits, "-", "." and "_".
bool is_valid_resume_session_id(std::string_view id);

/// The canonical command. UnsupportedResumeCommand when mode Session lacks
/// a valid identifier, another mode is given one, or mode All is asked of
/// an agent other than Codex.
Result<ResumeCommand, BridgeRequestError> build_resume_command(AgentProvider provider, ResumeMode mode,
                                                               std::optional<std::string_view> session_id);

/// Reads a command text for `provider`: Unicode white space trimmed, at
/// most 512 bytes, no NUL/LF/CR, words split at ASCII blanks, the program
/// name and long options ASCII case-insensitive, short options exact.
/// UnsupportedResumeCommand for anything else.
Result<ResumeCommand, BridgeRequestError> parse_resume_command(AgentProvider provider, std::string_view text);

}  // namespace dz
