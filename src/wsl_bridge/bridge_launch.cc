#include "wsl_bridge/bridge_launch.h"

#include <algorithm>

#include "agent_commands/project_directory.h"

namespace dz::wsl_bridge {
namespace {

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool valid_distro(std::string_view name) {
  if (name.empty() || name.size() > 80 || !is_ascii_alnum(name.front())) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_'; });
}

}  // namespace

Result<BridgeLaunchSpec, BridgeError> wsl_bridge_launch_spec(std::optional<std::string_view> distro,
                                                             std::string_view linux_path) {
  if (distro && !valid_distro(*distro)) return fail(BridgeError::invalid_configuration());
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

BridgeLaunchSpec direct_bridge_command(std::string program) {
  BridgeLaunchSpec spec;
  spec.program = std::move(program);
  spec.args = {"serve-stdio"};
  return spec;
}

}  // namespace dz::wsl_bridge
