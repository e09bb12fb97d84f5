// TerminalLauncher: opens a desktop terminal window attached to a task's
// tmux session, and WslTerminalLauncher, its implementation.
//
// The command lines specified are those of the Windows desktop: Windows
// Terminal ("wt.exe new-tab --title T wsl.exe ... --exec tmux attach-session
// -t =S"), falling back to "wsl.exe ... --exec tmux attach-session -t =S"
// alone; build_terminal_command keeps them as data. This host runs where WSL
// would, so the window it opens is the attach command in the desktop's
// terminal emulator, built directly from the session and title
// (host_terminal_command): $TERMINAL (or x-terminal-emulator) for the Windows
// Terminal form, x-terminal-emulator for the fall-back. A
// terminal that cannot be started, or that gives up at once (no display, a
// failed attach), is reported as "could not open terminal: " and the cause,
// never as an opened window.
//
// Built once at start-up; no mutable state. Thread rule: any number of
// launches may run at once.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "control/enums.h"
#include "control/task_error.h"
#include "platform/result.h"
#include "platform/task.h"

namespace dz::wsl_bridge {

class TerminalLauncher {
 public:
  virtual ~TerminalLauncher() = default;
  /// Opens a window attached to `session`; Runtime errors as above.
  virtual Task<Result<void, TaskError>> launch_terminal(std::string session, AgentProvider provider) = 0;
};

/// A program and its arguments: a Windows desktop command line, or what this
/// host runs.
struct ProcessCommand {
  std::string program;
  std::vector<std::string> args;
  friend bool operator==(const ProcessCommand&, const ProcessCommand&) = default;
};

/// "Codex", "Claude Code", "Kimi", "Qwen".
std::string_view terminal_title(AgentProvider provider);

/// 1 to 80 bytes, an ASCII letter or digit first, then ASCII letters,
/// digits, "-", "." and "_"; Runtime("invalid WSL distribution name").
Result<void, TaskError> validate_wsl_distro(std::string_view name);
Result<std::optional<std::string>, TaskError> validate_optional_wsl_distro(std::optional<std::string> name);

/// The Windows desktop's command line for a window (this host runs
/// host_terminal_command instead): with Windows Terminal "wt.exe" and the
/// arguments new-tab, --title, "<title> <session>", wsl.exe, [-d, distro,]
/// --exec, tmux, attach-session, -t, "=<session>"; without, "wsl.exe" and
/// the part from "-d" on. A malformed or reserved session name or a bad
/// distribution name fails with their Runtime texts.
Result<ProcessCommand, TaskError> build_terminal_command(std::string_view session, AgentProvider provider,
                                                         const std::optional<std::string>& distro,
                                                         bool use_windows_terminal);

/// How this host opens windows; the defaults are the daemon's.
struct TerminalHostOptions {
  /// The terminal emulator of the Windows Terminal form; $TERMINAL, else
  /// x-terminal-emulator, when absent.
  std::optional<std::string> terminal;
  /// The fall-back form's terminal emulator.
  std::string fallback_terminal = "x-terminal-emulator";
  /// Added to the terminal's inherited environment (tests point tmux at
  /// their own server here).
  std::vector<std::pair<std::string, std::string>> env;
  /// A terminal still running after this long counts as opened; one that
  /// ended before with a failure did not open.
  std::chrono::milliseconds settle{400};
};

/// The command this host runs for a window: the attach command inside a
/// terminal emulator, in a session of its own ("setsid -w <terminal> ... -e
/// tmux attach-session -t =S"), built from the session and its title. The
/// Windows Terminal form (`windows_terminal`) runs in options.terminal,
/// else $TERMINAL, else the fall-back emulator, and is titled as wt.exe's
/// --title would be where the emulator is known to take -T; the plain form
/// runs in the fall-back emulator. A malformed or reserved session name
/// fails with its Runtime text, as build_terminal_command does.
Result<ProcessCommand, TaskError> host_terminal_command(std::string_view session, AgentProvider provider,
                                                        bool windows_terminal, const TerminalHostOptions& options);

/// Starts a window command of host_terminal_command with every standard
/// stream on /dev/null, detached from the daemon (never waited for beyond
/// `settle`, reaped when it ends). Runtime("could not open terminal:
/// <cause>") when it cannot be started or fails at once.
Task<Result<void, TaskError>> spawn_detached(const ProcessCommand& command, const TerminalHostOptions& options);

class WslTerminalLauncher final : public TerminalLauncher {
 public:
  /// `distro` must have passed validate_optional_wsl_distro.
  explicit WslTerminalLauncher(std::optional<std::string> distro, TerminalHostOptions options = {})
      : distro_(std::move(distro)), options_(std::move(options)) {}

  /// The Windows Terminal form first; on any failure to start it, the plain
  /// form, whose failure is the one reported.
  Task<Result<void, TaskError>> launch_terminal(std::string session, AgentProvider provider) override;

 private:
  std::optional<std::string> distro_;
  TerminalHostOptions options_;
};

}  // namespace dz::wsl_bridge
