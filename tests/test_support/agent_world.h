// A private world for tests that run the real task bridge and tmux: a
// temporary HOME with fake agents in ~/.local/bin and a tmux server of its
// own (TMUX_TMPDIR), so nothing touches the user's sessions.
//
// Header-only: the test binary links the task-bridge client for
// BridgeLaunchSpec.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "test_support/subprocess.h"
#include "test_support/test_support.h"
#include "wsl_bridge/bridge_launch.h"

namespace dz::test {

class AgentWorld {
 public:
  /// The fake agents:
  ///  - codex and claude: print "<name> ready", then echo what is typed
  ///    (the terminal's own echo shows input; each line comes back as
  ///    "got:<line>");
  ///  - kimi: prints "kimi ready" and exits at once;
  ///  - qwen: prints nothing and sleeps.
  AgentWorld() {
    home_ = dir_.path() / "home";
    tmux_tmpdir_ = dir_.path() / "tmux";
    run_ = dir_.path() / "run";
    std::filesystem::create_directories(home_ / ".local" / "bin");
    std::filesystem::create_directories(tmux_tmpdir_);
    std::filesystem::create_directories(run_);
    ::chmod(tmux_tmpdir_.c_str(), 0700);
    ::chmod(run_.c_str(), 0700);
    for (const char* name : {"codex", "claude"}) {
      write_file(home_ / ".local/bin" / name,
                 std::string("#!/bin/bash\necho \"") + name +
                     " ready\"\nwhile IFS= read -r line; do echo \"got:$line\"; done\n",
                 0755);
    }
    write_file(home_ / ".local/bin/kimi", "#!/bin/bash\necho \"kimi ready\"\n", 0755);
    write_file(home_ / ".local/bin/qwen", "#!/bin/bash\nexec sleep 600\n", 0755);
    write_file(home_ / ".profile", "", 0644);
  }
  ~AgentWorld() { (void)tmux({"kill-server"}); }
  AgentWorld(const AgentWorld&) = delete;
  AgentWorld& operator=(const AgentWorld&) = delete;

  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& root() const { return dir_.path(); }

  /// The environment that puts a program into this world.
  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"HOME", home_.string()},
            {"TMUX_TMPDIR", tmux_tmpdir_.string()},
            {"XDG_RUNTIME_DIR", run_.string()},
            {"TMUX", ""},
            {"TMUX_PANE", ""}};
  }

  /// The built tavrin-wsl-bridge, started inside this world.
  wsl_bridge::BridgeLaunchSpec bridge_spec() const {
    wsl_bridge::BridgeLaunchSpec spec = wsl_bridge::direct_bridge_command((bin_dir() / "tavrin-wsl-bridge").string());
    spec.envs = env();
    return spec;
  }

  /// Runs tmux against this world's server; its output, or none on failure.
  std::optional<std::string> tmux(const std::vector<std::string>& args) const {
    RunOptions opts;
    for (const auto& [k, v] : env()) {
      if (v.empty()) {
        opts.unset_env.push_back(k);
      } else {
        opts.set_env.push_back(k + "=" + v);
      }
    }
    opts.timeout = std::chrono::seconds(20);
    RunResult r = run_process("/usr/bin/tmux", args, opts);
    if (r.status != 0) return std::nullopt;
    return r.out;
  }

  /// A stand-in for the desktop's terminal emulator, written to `name` in
  /// this world: it skips to "-e" and runs the rest on a pseudo-terminal
  /// (script(1)), as a window would. Like a real window's keyboard, its input
  /// stays idle: script's standard input is a FIFO that script itself holds
  /// open for writing too, so it never reads an end of input. (At the end
  /// of input script types the EOF character into its terminal; tmux, once
  /// attached, forwards it to the pane as Ctrl-D, and a fake agent reading
  /// its input ends on it, taking the session and the window with it.)
  std::filesystem::path fake_terminal(const std::string& name = "term") const {
    std::filesystem::path p = dir_.path() / name;
    write_file(p,
               "#!/bin/bash\nwhile [ $# -gt 0 ] && [ \"$1\" != -e ]; do shift; done; shift\n"
               "idle=$(mktemp -u) && mkfifo -m 600 \"$idle\" && exec <>\"$idle\" && rm -f \"$idle\" || exit 1\n"
               "exec script -qfec \"$(printf '%q ' \"$@\")\" /dev/null\n",
               0755);
    return p;
  }

  /// A directory in this world to run agents in.
  std::filesystem::path project(const std::string& name) const {
    std::filesystem::path p = home_ / "projects" / name;
    std::filesystem::create_directories(p);
    return p;
  }

 private:
  ScopedTempDir dir_;
  std::filesystem::path home_, tmux_tmpdir_, run_;
};

}  // namespace dz::test
