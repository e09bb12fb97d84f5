// How the task-bridge process is started: BridgeLaunchSpec and its two
// constructors, one per `serve` option.
//
//   --wsl-bridge-linux-path P [--wsl-distro D]  ->  wsl.exe [-d D] --exec P serve-stdio
//   --bridge-program P                          ->  P serve-stdio
//
// The first form is kept as Windows would run it; host_command_line turns it
// into what this host runs: its --exec tail. The Codex app-server launch
// uses the same mapping.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "platform/result.h"
#include "wsl_bridge/bridge_error.h"

namespace dz::wsl_bridge {

/// How long shutdown_bridge_client lets a bridge asked to end finish and
/// clean up (remove its runtime folder) before it is killed: the bridge
/// ends its pending waits at once and lets the requests it runs finish,
/// each bounded by its tmux command's 3 s time-out.
inline constexpr std::chrono::seconds kBridgeExitGrace{3};
/// How long shutdown_bridge_client waits for the killed bridge to exit.
inline constexpr std::chrono::seconds kBridgeShutdownWait{2};

/// The request time-out that both constructors set.
inline constexpr std::chrono::seconds kBridgeRequestTimeout{8};

struct BridgeLaunchSpec {
  /// A program name (PATH search) or a path.
  std::string program;
  std::vector<std::string> args;
  /// Set on top of the inherited environment; both constructors leave it
  /// empty.
  std::vector<std::pair<std::string, std::string>> envs;
  /// How long a request waits for its reply after its line was written.
  std::chrono::nanoseconds request_timeout{kBridgeRequestTimeout};

  friend bool operator==(const BridgeLaunchSpec&, const BridgeLaunchSpec&) = default;
};

/// "wsl.exe" with "-d" and `distro` (when given), then "--exec",
/// `linux_path` and "serve-stdio". Fails with InvalidConfiguration when the
/// distribution name is not 1 to 80 bytes of ASCII letters, digits, "-", "."
/// and "_" starting with a letter or digit, or when the path is not 1 to
/// 4,096 bytes starting with "/" without NUL, line feed or carriage return.
Result<BridgeLaunchSpec, BridgeError> wsl_bridge_launch_spec(std::optional<std::string_view> distro,
                                                             std::string_view linux_path);

/// `program` with the single argument "serve-stdio". Refuses nothing; an
/// empty program is refused by connect_bridge_client.
BridgeLaunchSpec direct_bridge_command(std::string program);

/// A distribution name we would pass to wsl.exe: 1 to 80 bytes of ASCII
/// letters, digits, "-", "." and "_" starting with a letter or digit.
bool is_wsl_distro_name(std::string_view name);

/// The command line this host runs for `program` and `args`.
///
/// "wsl.exe" (any letter case, with or without a directory) runs inside the
/// Linux distribution on Windows; here the daemon already runs there, so the
/// words after "--exec" are the command line itself: "wsl.exe -d D --exec
/// /opt/bridge serve-stdio" runs "/opt/bridge serve-stdio". Options before
/// "--exec" (the distribution) have no meaning on this host and are dropped.
/// Every other program is returned unchanged. Fails with InvalidArgument
/// when a "wsl.exe" command line has nothing after "--exec".
struct HostCommandLine {
  std::string program;
  std::vector<std::string> args;
  friend bool operator==(const HostCommandLine&, const HostCommandLine&) = default;
};
Result<HostCommandLine, ProcessError> host_command_line(std::string program, std::vector<std::string> args);

}  // namespace dz::wsl_bridge
