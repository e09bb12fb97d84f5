/*
 * Checks how attaching to a tmux task session becomes a command line that opens a terminal window,
 * and that a launch reports failure when no window came up. The TerminalCommand tests call the
 * builders and name checks directly and compare program, arguments and error text without starting
 * anything. The TerminalWindowTest cases run the launcher itself on tmux sessions, with fake
 * terminals in place of the preferred and the fall-back program.
 */
#include "wsl_bridge/runtime/terminal_launcher.h"

#include <gtest/gtest.h>

#include "test_support/agent_world.h"
#include "test_support/run_task.h"

namespace dz::wsl_bridge {
namespace {

using Args = std::vector<std::string>;

TEST(TerminalCommand, WindowsTerminalFirstThenPlainWsl) {
  auto wt = build_terminal_command("S", AgentProvider::Codex, std::string("D"), true);
  ASSERT_TRUE(wt.ok());
  EXPECT_EQ(wt->program, "wt.exe");
  // The "=" before the session name makes tmux match it exactly. Without it, "S" could also pick a
  // session whose name merely starts with S.
  EXPECT_EQ(wt->args, (Args{"new-tab", "--title", "Codex S", "wsl.exe", "-d", "D", "--exec", "tmux",
                            "attach-session", "-t", "=S"}));
  auto plain = build_terminal_command("S", AgentProvider::Codex, std::string("D"), false);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, (ProcessCommand{"wsl.exe", {"-d", "D", "--exec", "tmux", "attach-session", "-t", "=S"}}));

  // With no distribution given, "-d" is left out together with its value, and wsl.exe uses the
  // default distribution.
  auto no_distro = build_terminal_command("claude-x", AgentProvider::Claude, std::nullopt, true);
  ASSERT_TRUE(no_distro.ok());
  EXPECT_EQ(no_distro->args, (Args{"new-tab", "--title", "Claude Code claude-x", "wsl.exe", "--exec", "tmux",
                                   "attach-session", "-t", "=claude-x"}));
  EXPECT_EQ(build_terminal_command("q", AgentProvider::Qwen, std::nullopt, true)->args[2], "Qwen q");
  EXPECT_EQ(build_terminal_command("k", AgentProvider::Kimi, std::nullopt, true)->args[2], "Kimi k");

  // A colon separates session and window in a tmux target, so "a:b" would not name a session, and
  // "-bad" after "-d" could be taken for an option. The reserved service name is well formed but
  // has its own message.
  struct Refusal {
    std::string session;
    std::optional<std::string> distro;
    std::string text;
  } refusals[] = {
      {"tavrin-wsl-bridge", std::nullopt,
       "task runtime failed: the Tavrin service session cannot be controlled as a user task"},
      {"a:b", std::nullopt, "task runtime failed: invalid task session name"},
      {"ok", std::string("-bad"), "task runtime failed: invalid WSL distribution name"},
  };
  for (const Refusal& r : refusals) {
    auto built = build_terminal_command(r.session, AgentProvider::Codex, r.distro, true);
    ASSERT_FALSE(built.ok()) << r.session;
    EXPECT_EQ(built.error().display(), r.text);
  }
}

// The length limit is 80: 80 letters pass and 81 do not. A hyphen or dot is fine inside a name but
// not at its start, and spaces and the empty name are refused.
TEST(TerminalCommand, DistributionNames) {
  for (const std::string& ok : Args{"Ubuntu-22.04", "debian", std::string(80, 'a'), "a_b"}) {
    EXPECT_TRUE(validate_wsl_distro(ok).ok()) << ok;
  }
  for (const std::string& bad : Args{"", "-Ubuntu", "Ubuntu 22", std::string(81, 'a'), ".x"}) {
    auto r = validate_wsl_distro(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), TaskError::runtime("invalid WSL distribution name"));
  }
  // No name at all is valid and stays nullopt; a name that is given has to pass the same check.
  EXPECT_EQ(*validate_optional_wsl_distro(std::nullopt), std::nullopt);
  EXPECT_FALSE(validate_optional_wsl_distro(std::string("a b")).ok());
}

TEST(TerminalCommand, HostRunsTheAttachInsideATerminalEmulator) {
  TerminalHostOptions options;
  options.terminal = "x-terminal-emulator";
  auto host = host_terminal_command("S", AgentProvider::Codex, true, options);
  ASSERT_TRUE(host.ok());
  // setsid puts the terminal in a session of its own, and "-w" makes setsid wait for it and pass
  // on its exit status.
  EXPECT_EQ(host->program, "setsid");
  EXPECT_EQ(host->args, (Args{"-w", "x-terminal-emulator", "-T", "Codex S", "-e", "tmux", "attach-session", "-t",
                              "=S"}));
  // The title option goes to x-terminal-emulator, by bare name or full path, but not to kitty.
  options.terminal = "kitty";
  EXPECT_EQ(host_terminal_command("S", AgentProvider::Codex, true, options)->args,
            (Args{"-w", "kitty", "-e", "tmux", "attach-session", "-t", "=S"}));
  // False selects the fall-back terminal, so "kitty" in options.terminal plays no part. The test
  // never sets fallback_terminal, so x-terminal-emulator is its default, and this form carries no
  // title.
  EXPECT_EQ(host_terminal_command("S", AgentProvider::Codex, false, options)->args,
            (Args{"-w", "x-terminal-emulator", "-e", "tmux", "attach-session", "-t", "=S"}));
  // The title is the one wt.exe's --title carries.
  options.terminal = "/usr/bin/x-terminal-emulator";
  EXPECT_EQ(host_terminal_command("claude-x", AgentProvider::Claude, true, options)->args,
            (Args{"-w", "/usr/bin/x-terminal-emulator", "-T", "Claude Code claude-x", "-e", "tmux", "attach-session",
                  "-t", "=claude-x"}));
  // The same refusals as the Windows command line.
  auto reserved = host_terminal_command("tavrin-wsl-bridge", AgentProvider::Codex, true, options);
  ASSERT_FALSE(reserved.ok());
  EXPECT_EQ(reserved.error().display(),
            "task runtime failed: the Tavrin service session cannot be controlled as a user task");
  auto malformed = host_terminal_command("a:b", AgentProvider::Codex, false, options);
  ASSERT_FALSE(malformed.ok());
  EXPECT_EQ(malformed.error().display(), "task runtime failed: invalid task session name");
}

class TerminalWindowTest : public ::testing::Test {
 protected:
  // A stand-in terminal emulator: skips to "-e" and runs the rest, with a
  // pseudo-terminal around it when `with_pty`, else bare.
  std::string fake_terminal(const std::string& name, bool with_pty) {
    if (with_pty) return world_.fake_terminal(name).string();
    std::filesystem::path p = world_.root() / name;
    // The script drops its arguments up to and including "-e", then execs the rest: "-T x -e tmux
    // attach-session" runs "tmux attach-session". Because of exec, the end of that command is the
    // end of the terminal.
    test::write_file(p, "#!/bin/bash\nwhile [ $# -gt 0 ] && [ \"$1\" != -e ]; do shift; done; shift\nexec \"$@\"\n",
                     0755);
    return p.string();
  }
  // `settle` long enough that a terminal that gives up is always seen doing
  // so, even on a loaded machine (the wait ends as soon as it exits).
  TerminalHostOptions options(std::string terminal, std::string fallback,
                              std::chrono::milliseconds settle = std::chrono::seconds(10)) {
    TerminalHostOptions o;
    o.settle = settle;
    o.terminal = std::move(terminal);
    o.fallback_terminal = std::move(fallback);
    o.env = world_.env();
    // Takes out entries with an empty value instead of keeping them as variables set to nothing.
    // erase already returns the next entry, so only the other branch moves on.
    for (auto it = o.env.begin(); it != o.env.end();) it = it->second.empty() ? o.env.erase(it) : it + 1;
    return o;
  }
  Result<void, TaskError> launch(const TerminalHostOptions& o, std::string session) {
    WslTerminalLauncher launcher(std::nullopt, o);
    // run_task returns the finished result, so the launcher on the stack outlives the task that
    // uses it.
    return test::run_task(test::shared_io_context(), launcher.launch_terminal(std::move(session), AgentProvider::Codex));
  }
  std::string clients(const std::string& session) {
    return world_.tmux({"list-clients", "-t", "=" + session}).value_or("<failed>");
  }

  test::AgentWorld world_;
};

TEST_F(TerminalWindowTest, OpensAWindowAttachedToTheSession) {
  ASSERT_TRUE(world_.tmux({"new-session", "-d", "-s", "codex-w", "sleep 600"}));
  // This terminal stays open, so the settle time passes in full before the launch counts as a
  // success; 400 ms keeps that short, where the failing cases can afford the ten-second default.
  ASSERT_TRUE(launch(options(fake_terminal("term", true), "no-such-terminal", std::chrono::milliseconds(400)), "codex-w").ok());
  // The client attaches in its own time after the launch, so the list is polled and not read once.
  EXPECT_TRUE(test::run_task(test::shared_io_context(), test::eventually([&] { return !clients("codex-w").empty(); })));
  (void)world_.tmux({"detach-client", "-s", "=codex-w"});
}

TEST_F(TerminalWindowTest, AWindowThatDidNotOpenIsNeverReportedAsOpened) {
  ASSERT_TRUE(world_.tmux({"new-session", "-d", "-s", "codex-w", "sleep 600"}));
  // Windows Terminal's stand-in fails at once; the fall-back cannot start.
  auto missing = launch(options(fake_terminal("bare", false), "no-such-terminal"), "codex-w");
  // Both attempts fail here, and the error reported is that of the fall-back, the last one tried.
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(),
            "task runtime failed: could not open terminal: no-such-terminal: No such file or directory");
  // A bare tmux attach, with no terminal around it, gives up at once.
  std::string bare = fake_terminal("bare", false);
  auto gave_up = launch(options(bare, bare), "codex-w");
  ASSERT_FALSE(gave_up.ok());
  // rfind with position 0 tests for a prefix, so whatever follows "ended at once" is left open.
  EXPECT_EQ(gave_up.error().display().rfind("task runtime failed: could not open terminal: " + bare + " ended at once", 0), 0u)
      << gave_up.error().display();
  // Empty means that tmux answered and listed no client; a failed call would give "<failed>" and
  // not pass.
  EXPECT_EQ(clients("codex-w"), "");
}

}  // namespace
}  // namespace dz::wsl_bridge
