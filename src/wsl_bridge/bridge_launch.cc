/*
 * Builds the command lines that start the bridge, either through wsl.exe or directly, and can turn
 * a wsl.exe command line back into the Linux command inside it. The builder and host_command_line
 * agree on one layout: the program follows "--exec", and its arguments follow the program.
 */
#include "wsl_bridge/bridge_launch.h"

#include <algorithm>

#include "agent_commands/project_directory.h"

namespace dz::wsl_bridge {
namespace {

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool is_wsl_program(std::string_view program) {
  // Both separators count, and letter case is ignored below, so C:\Windows\WSL.EXE matches as well
  // as plain wsl.exe.
  std::size_t slash = program.find_last_of("/\\");
  std::string_view base = slash == std::string_view::npos ? program : program.substr(slash + 1);
  constexpr std::string_view kWsl = "wsl.exe";
  return base.size() == kWsl.size() &&
         std::equal(base.begin(), base.end(), kWsl.begin(), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
         });
}

}  // namespace

Result<BridgeLaunchSpec, BridgeError> wsl_bridge_launch_spec(std::optional<std::string_view> distro,
                                                             std::string_view linux_path) {
  // No distro means no "-d", which leaves the choice to WSL's default distribution; a distro that
  // is present but empty is refused.
  if (distro && !is_wsl_distro_name(*distro)) return fail(BridgeError::invalid_configuration());
  if (!is_linux_path(linux_path)) return fail(BridgeError::invalid_configuration());
  BridgeLaunchSpec spec;
  spec.program = "wsl.exe";
  if (distro) {
    spec.args.emplace_back("-d");
    spec.args.emplace_back(*distro);
  }
  spec.args.emplace_back("--exec");
  spec.args.emplace_back(linux_path);
  spec.args.emplace_back("serve-stdio");
  return spec;
}

bool is_wsl_distro_name(std::string_view name) {
  // Requiring a letter or digit first keeps a name from starting with "-" and being read as an
  // option.
  if (name.empty() || name.size() > 80 || !is_ascii_alnum(name.front())) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_'; });
}

Result<HostCommandLine, ProcessError> host_command_line(std::string program, std::vector<std::string> args) {
  if (!is_wsl_program(program)) return HostCommandLine{std::move(program), std::move(args)};
  auto exec = std::find(args.begin(), args.end(), "--exec");
  // Checks both that "--exec" exists and that a program follows it, which keeps exec + 1 and exec
  // + 2 within range below.
  if (exec == args.end() || exec + 1 == args.end()) {
    return fail(ProcessError{ProcessError::Kind::InvalidArgument, std::move(program), 0});
  }
  HostCommandLine line;
  line.program = std::move(*(exec + 1));
  // For -d dev --exec /opt/b serve-stdio, the program is /opt/b and only serve-stdio is left as
  // argument; whatever precedes "--exec" is dropped.
  line.args.assign(std::make_move_iterator(exec + 2), std::make_move_iterator(args.end()));
  return line;
}

BridgeLaunchSpec direct_bridge_command(std::string program) {
  BridgeLaunchSpec spec;
  spec.program = std::move(program);
  spec.args = {"serve-stdio"};
  return spec;
}

}  // namespace dz::wsl_bridge
