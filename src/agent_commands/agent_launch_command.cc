/*
 * Turns a task specification into a program name and an argument vector. The resume parser
 * supplies its arguments first, and the Codex permission options are then placed in front of them.
 */
#include "agent_commands/agent_launch_command.h"

#include "agent_commands/resume_command.h"

namespace dz {

Result<AgentLaunchCommand, BridgeRequestError> build_agent_launch_command(const TaskSpec& spec) {
  AgentLaunchCommand c;
  c.program = agent_program(spec.provider);
  if (spec.resume_command) {
    auto resume = parse_resume_command(spec.provider, *spec.resume_command);
    if (!resume) return std::move(resume).failure();
    c.args = std::move(resume->args);
  }
  if (spec.codex_permission_mode == CodexPermissionMode::FullAccess) {
    if (spec.provider != AgentProvider::Codex) return fail(BridgeRequestError::Kind::PermissionModeNotApplicable);
    static constexpr std::string_view kFullAccess[] = {"--sandbox", "danger-full-access", "--ask-for-approval",
                                                       "never"};
    // With a resume text of "codex resume --last" the vector becomes --sandbox danger-full-access
    // --ask-for-approval never resume --last.
    c.args.insert(c.args.begin(), std::begin(kFullAccess), std::end(kFullAccess));
  }
  return c;
}

}  // namespace dz
