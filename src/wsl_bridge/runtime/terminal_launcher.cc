#include "wsl_bridge/runtime/terminal_launcher.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "agent_commands/bridge_request_error.h"
#include "agent_commands/session_names.h"
#include "platform/process.h"

namespace dz::wsl_bridge {

namespace {

constexpr const char* kInvalidDistro = "invalid WSL distribution name";
constexpr std::string_view kCouldNotOpen = "could not open terminal: ";

TaskError could_not_open(std::string cause) { return TaskError::runtime(std::string(kCouldNotOpen) + cause); }

bool is_distro_byte(char c, bool first) {
  const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return alnum || (!first && (c == '-' || c == '.' || c == '_'));
}

std::optional<std::string> env_value(const TerminalHostOptions& options, std::string_view name) {
  for (const auto& [k, v] : options.env) {
    if (k == name) return v;
  }
  if (const char* v = std::getenv(std::string(name).c_str())) return std::string(v);
  return std::nullopt;
}

// The executable `program` would run as, searched like execvp does; none
// when there is no such executable. Checked up front because the terminal
// is started through setsid, which would only report a missing program as
// an exit status.
std::optional<std::string> find_program(const std::string& program, const TerminalHostOptions& options) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) {
    return ::access(program.c_str(), X_OK) == 0 ? std::optional<std::string>(program) : std::nullopt;
  }
  std::string path = env_value(options, "PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate)) return candidate;
    if (end == std::string::npos) return std::nullopt;
    start = end + 1;
  }
}

}  // namespace

std::string_view terminal_title(AgentProvider provider) {
  switch (provider) {
    case AgentProvider::Codex: return "Codex";
    case AgentProvider::Claude: return "Claude Code";
    case AgentProvider::Kimi: return "Kimi";
    case AgentProvider::Qwen: return "Qwen";
  }
  return "Codex";
}

Result<void, TaskError> validate_wsl_distro(std::string_view name) {
  if (name.empty() || name.size() > 80) return fail(TaskError::runtime(kInvalidDistro));
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (!is_distro_byte(name[i], i == 0)) return fail(TaskError::runtime(kInvalidDistro));
  }
  return {};
}

Result<std::optional<std::string>, TaskError> validate_optional_wsl_distro(std::optional<std::string> name) {
  if (name) {
    auto ok = validate_wsl_distro(*name);
    if (!ok) return std::move(ok).failure();
  }
  return name;
}

Result<ProcessCommand, TaskError> build_terminal_command(std::string_view session, AgentProvider provider,
                                                         const std::optional<std::string>& distro,
                                                         bool use_windows_terminal) {
  if (auto valid = validate_task_session_name(session); !valid) {
    return fail(TaskError::runtime(valid.error().display()));
  }
  std::vector<std::string> wsl;
  if (distro) {
    if (auto ok = validate_wsl_distro(*distro); !ok) return std::move(ok).failure();
    wsl.insert(wsl.end(), {"-d", *distro});
  }
  // "=" makes tmux match the session name exactly, not as a prefix.
  wsl.insert(wsl.end(), {"--exec", "tmux", "attach-session", "-t", "=" + std::string(session)});
  if (!use_windows_terminal) return ProcessCommand{"wsl.exe", std::move(wsl)};
  std::vector<std::string> args = {"new-tab", "--title",
                                   std::string(terminal_title(provider)) + " " + std::string(session), "wsl.exe"};
  args.insert(args.end(), wsl.begin(), wsl.end());
  return ProcessCommand{"wt.exe", std::move(args)};
}

Result<ProcessCommand, TaskError> host_terminal_command(std::string_view session, AgentProvider provider,
                                                        bool windows_terminal, const TerminalHostOptions& options) {
  if (auto valid = validate_task_session_name(session); !valid) {
    return fail(TaskError::runtime(valid.error().display()));
  }
  std::string terminal = options.fallback_terminal;
  if (windows_terminal) {
    std::string chosen = options.terminal ? *options.terminal : env_value(options, "TERMINAL").value_or("");
    if (!chosen.empty()) terminal = std::move(chosen);
  }
  // setsid gives the terminal a session of its own, away from the daemon's
  // console; -w keeps it as our child so that an early failure is seen.
  std::vector<std::string> args = {"-w", terminal};
  // The title wt.exe's --title would show. Debian's x-terminal-emulator
  // alternatives all take -T; an arbitrary $TERMINAL is only known to take -e.
  if (windows_terminal && std::filesystem::path(terminal).filename() == "x-terminal-emulator") {
    args.insert(args.end(), {"-T", std::string(terminal_title(provider)) + " " + std::string(session)});
  }
  // "=" makes tmux match the session name exactly, not as a prefix.
  args.insert(args.end(), {"-e", "tmux", "attach-session", "-t", "=" + std::string(session)});
  return ProcessCommand{"setsid", std::move(args)};
}

Task<Result<void, TaskError>> spawn_detached(const ProcessCommand& command, const TerminalHostOptions& options) {
  // setsid -w <terminal> ...
  if (command.program != "setsid" || command.args.size() < 2) co_return fail(could_not_open("unexpected command line"));
  const std::string& terminal = command.args[1];
  if (!find_program(terminal, options)) co_return fail(could_not_open(terminal + ": " + std::strerror(ENOENT)));

  ProcessOptions opts;
  opts.program = command.program;
  opts.args = command.args;
  opts.env = options.env;
  opts.stdin_mode = StdioMode::Null;
  opts.stdout_mode = StdioMode::Null;
  opts.stderr_mode = StdioMode::Null;
  Executor ex = co_await current_executor();
  auto child = ChildProcess::spawn(ex, opts);
  if (!child) {
    co_return fail(could_not_open(child.error().os_error ? std::strerror(child.error().os_error)
                                                         : child.error().display()));
  }
  // A terminal without a display, or one whose attach failed, gives up at
  // once: that window never opened.
  std::optional<ExitStatus> early = co_await child->wait_for(options.settle);
  if (early && !early->success()) {
    co_return fail(could_not_open(terminal + " ended at once with " + early->display()));
  }
  child->detach();
  co_return Result<void, TaskError>{};
}

Task<Result<void, TaskError>> WslTerminalLauncher::launch_terminal(std::string session, AgentProvider provider) {
  auto windows_terminal = host_terminal_command(session, provider, true, options_);
  if (!windows_terminal) co_return std::move(windows_terminal).failure();
  if (distro_) {
    // Not part of this host's command line (WSL's -d has no meaning here),
    // but refused as the Windows desktop's command line refuses it.
    if (auto ok = validate_wsl_distro(*distro_); !ok) co_return std::move(ok).failure();
  }
  auto opened = co_await spawn_detached(*windows_terminal, options_);
  if (opened) co_return opened;
  auto plain = host_terminal_command(session, provider, false, options_);
  if (!plain) co_return std::move(plain).failure();
  co_return co_await spawn_detached(*plain, options_);
}

}  // namespace dz::wsl_bridge
