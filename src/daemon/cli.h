// The command line of `diverez`: four subcommands, long options only, each
// given at most once. No subcommand means `serve` with every default.
//
// Parsing only fills the records below; the cross-option rules (bridge
// choice, relay settings, loopback bind) are checked by the commands.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "control/enums.h"
#include "platform/socket_address.h"
#include "platform/version.h"

namespace dz {

inline constexpr std::string_view kProgramVersion = kVersion;

struct Serve {
  SocketAddress bind;
  std::filesystem::path state_dir;
  std::optional<std::filesystem::path> bridge_program;
  std::optional<std::string> wsl_bridge_linux_path;
  std::optional<std::string> wsl_distro;
  std::optional<std::string> relay_url;
  std::optional<std::string> relay_route_id;
  std::optional<std::filesystem::path> relay_secret_file;
  std::optional<std::filesystem::path> relay_secret_dpapi_file;
  std::optional<std::filesystem::path> local_api_token_file;
  CodexPermissionMode codex_permission_mode = CodexPermissionMode::Inherit;

  bool operator==(const Serve&) const = default;
};

struct E2eeSelfTest {
  bool operator==(const E2eeSelfTest&) const = default;
};

struct WslBridgeSelfTest {
  std::filesystem::path bridge;

  bool operator==(const WslBridgeSelfTest&) const = default;
};

struct E2eeApiSelfTest {
  SocketAddress address;
  std::optional<std::filesystem::path> terminal_project;
  bool history_liveness_probe = false;
  bool attachment_liveness_probe = false;
  bool scrollback_liveness_probe = false;
  bool launch_liveness_probe = false;
  bool terminal_input_liveness_probe = false;
  bool prompt_liveness_probe = false;
  bool process_tree_liveness_probe = false;

  bool operator==(const E2eeApiSelfTest&) const = default;
};

using CliCommand = std::variant<Serve, E2eeSelfTest, WslBridgeSelfTest, E2eeApiSelfTest>;

struct Cli {
  std::optional<CliCommand> command;
};

/// The parser has already printed its report (help, version or a usage
/// error); the process ends with `status` and no command runs.
struct ParserExit {
  int status;
};

/// Exit status of every usage error (0 is used for help and version).
inline constexpr int kUsageErrorStatus = 2;

/// Parses the arguments after the program name. Help and version go to
/// `out`, usage errors to `err`.
std::variant<Cli, ParserExit> parse_cli(std::span<const std::string> args, std::ostream& out,
                                        std::ostream& err);

/// `serve` with every option at its default, as `diverez` alone runs it.
Serve default_serve();

/// The command a parse result runs: the given one, or default_serve().
CliCommand resolve_command(const Cli& cli);

}  // namespace dz
