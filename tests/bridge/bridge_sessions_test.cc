// Starting, listing and stopping agent sessions over real tmux, including
// names, directories and resume commands chosen to trip tmux or a shell.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "bridge_harness.h"

namespace dz::test {
namespace {

namespace cmd = wsl_bridge::command;
namespace pl = wsl_bridge::payload;

std::vector<std::string> split_nul(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t z; (z = s.find('\0', start)) != std::string::npos; start = z + 1) out.push_back(s.substr(start, z - start));
  return out;
}

TaskSpec codex_spec(std::string session, std::string cwd) {
  return TaskSpec{std::move(session), AgentProvider::Codex, "p", std::move(cwd), std::nullopt,
                  CodexPermissionMode::Inherit};
}

TEST(BridgeSessions, StartsListsAndStopsAnAgent) {
  BridgeHarness h;
  TaskSpec spec = codex_spec("codex-app", h.home().string());
  spec.resume_command = "CODEX Resume --LAST";
  spec.codex_permission_mode = CodexPermissionMode::FullAccess;
  pl::SessionState started = h.call_ok<pl::SessionState>(cmd::StartSession{spec});
  EXPECT_TRUE(started.running);
  EXPECT_TRUE(started.created);
  ASSERT_TRUE(BridgeHarness::eventually([&] { return !h.home_file("launch-codex").empty(); }));
  // Working directory, canonical arguments, and the login profile was read.
  EXPECT_EQ(split_nul(h.home_file("launch-codex")),
            (std::vector<std::string>{h.home().string(), "--sandbox", "danger-full-access", "--ask-for-approval",
                                      "never", "resume", "--last", "login"}));

  pl::Sessions list = h.call_ok<pl::Sessions>(cmd::ListSessions{});
  ASSERT_EQ(list.sessions.size(), 1u);
  EXPECT_EQ(list.sessions[0].session, "codex-app");
  EXPECT_EQ(list.sessions[0].working_directory, h.home().string());
  EXPECT_GT(list.sessions[0].columns, 0);
  EXPECT_GT(list.sessions[0].created_at_seconds, 1'600'000'000);

  EXPECT_TRUE(h.call_ok<pl::SessionState>(cmd::HasSession{"codex-app"}).running);
  // A second start must never take the session over.
  EXPECT_EQ(h.call_error(cmd::StartSession{spec}), "session_exists");

  pl::SessionState stopped = h.call_ok<pl::SessionState>(cmd::StopSession{"codex-app"});
  EXPECT_FALSE(stopped.running);
  EXPECT_TRUE(stopped.killed);
  EXPECT_FALSE(h.call_ok<pl::SessionState>(cmd::HasSession{"codex-app"}).running);
  // Stopping again is not an error; nothing was killed this time.
  pl::SessionState again = h.call_ok<pl::SessionState>(cmd::StopSession{"codex-app"});
  EXPECT_FALSE(again.killed);
}

// The tmux server ends with its last session; a listing that reaches it in
// that moment is told "server exited unexpectedly". Sessions that end at once
// make that moment recur while listings run side by side: every listing must
// still answer, with the sessions it saw or none.
TEST(BridgeSessions, ListingWhileTheServerEndsWithItsLastSessionNeverFails) {
  BridgeHarness h;
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    for (int i = 0; i < 400 && !stop; ++i) (void)h.tmux({"new-session", "-d", "-s", "blip", "true"});
  });
  int failures = 0;
  std::string first_failure;
  for (int round = 0; round < 30; ++round) {
    std::vector<std::string> ids;
    for (int i = 0; i < 8; ++i) ids.push_back(h.send(cmd::ListSessions{}));
    for (const std::string& id : ids) {
      std::optional<wsl_bridge::BridgeResponse> r = h.reply(id);
      ASSERT_TRUE(r.has_value());
      if (!r->ok && failures++ == 0) first_failure = BridgeHarness::describe(*r);
    }
  }
  stop = true;
  churn.join();
  EXPECT_EQ(failures, 0) << first_failure;
}

// A start whose tmux client reached the server as it ended with the last
// session ("server exited unexpectedly") made nothing there: the bridge
// starts the session on a fresh server rather than failing the task.
TEST(BridgeSessions, AStartThatReachedAnEndingServerStartsOnAFreshOne) {
  BridgeHarness h(R"(#!/bin/bash
if [ "$1" = new-session ] && [ ! -e "$HOME/lost-once" ]; then
  : > "$HOME/lost-once"
  echo "server exited unexpectedly" >&2
  exit 1
fi
exec "$REAL_TMUX" "$@"
)");
  pl::SessionState started = h.call_ok<pl::SessionState>(cmd::StartSession{codex_spec("codex-again", h.home().string())});
  EXPECT_TRUE(started.running);
  EXPECT_TRUE(started.created);
  // The first client was told the server had gone.
  EXPECT_TRUE(std::filesystem::exists(h.home() / "lost-once"));
  EXPECT_TRUE(h.call_ok<pl::SessionState>(cmd::HasSession{"codex-again"}).running);
}

TEST(BridgeSessions, RefusesNamesAndSpecsItWillNotRun) {
  BridgeHarness h;
  std::string dir = h.home().string();
  struct Case {
    TaskSpec spec;
    std::string code;
  };
  auto with = [&](auto change) {
    TaskSpec s = codex_spec("codex-ok", dir);
    change(s);
    return s;
  };
  const std::vector<Case> cases = {
      // tmux would run it as "codex_app": nobody would manage that session.
      {codex_spec("codex.app", dir), "invalid_session_name"},
      {codex_spec("-codex", dir), "invalid_session_name"},
      {codex_spec("a:b", dir), "invalid_session_name"},
      {codex_spec("#(touch x)", dir), "invalid_session_name"},
      {codex_spec("", dir), "invalid_session_name"},
      {codex_spec(std::string(81, 'a'), dir), "invalid_session_name"},
      {codex_spec("tavrin-wsl-bridge", dir), "service_session"},
      {codex_spec("codex-ok", "relative/dir"), "invalid_project_directory"},
      {codex_spec("codex-ok", dir + "/missing"), "project_directory_missing"},
      {codex_spec("codex-ok", dir + "\n/etc"), "invalid_project_directory"},
      {with([](TaskSpec& s) { s.resume_command = "codex resume --list"; }), "unsupported_resume_command"},
      {with([](TaskSpec& s) { s.resume_command = "codex resume x; touch y"; }), "unsupported_resume_command"},
      {with([](TaskSpec& s) {
         s.provider = AgentProvider::Claude;
         s.codex_permission_mode = CodexPermissionMode::FullAccess;
       }),
       "permission_mode_not_applicable"},
  };
  for (const Case& c : cases) {
    wsl_bridge::BridgeResponse r = h.call(cmd::StartSession{c.spec});
    ASSERT_FALSE(r.ok) << c.spec.session;
    EXPECT_EQ(r.error->code, c.code) << c.spec.session << " in " << c.spec.working_directory;
  }
  wsl_bridge::BridgeResponse dotted = h.call(cmd::HasSession{"codex.app"});
  ASSERT_FALSE(dotted.ok);
  EXPECT_EQ(dotted.error->message, "invalid task session name");
  EXPECT_EQ(h.call_error(cmd::StopSession{"tavrin-wsl-bridge"}), "service_session");
  // An agent that is not installed is refused instead of leaving a session
  // that dies at once.
  std::filesystem::remove(h.home() / ".local/bin/kimi");
  TaskSpec kimi{"kimi-missing", AgentProvider::Kimi, "p", dir, std::nullopt, CodexPermissionMode::Inherit};
  wsl_bridge::BridgeResponse missing = h.call(cmd::StartSession{kimi});
  ASSERT_FALSE(missing.ok);
  EXPECT_EQ(missing.error->code, "agent_not_found");
  EXPECT_EQ(missing.error->message, "the Agent program was not found inside WSL: kimi");
  // Nothing was started by any of them.
  EXPECT_TRUE(h.call_ok<pl::Sessions>(cmd::ListSessions{}).sessions.empty());
}

TEST(BridgeSessions, HostileWorkingDirectoryArrivesAsIsAndRunsNothing) {
  BridgeHarness h;
  std::filesystem::path marker = h.root() / "pwned";
  std::string m = marker.string();
  // Each name is one directory; together they try every tmux and shell
  // trick: format expansion, command separators (also escaped), quotes,
  // command substitution, globbing, a leading dash and escape sequences.
  const std::vector<std::string> names = {
      "#(touch " + m + "-1)",
      "x;",
      "y\\;",
      "it's \"quoted\" $(touch " + m + "-2) `touch " + m + "-3`",
      "#{session_name} * ?",
      "-n",
      "esc\x1b[31mred",
  };
  int n = 0;
  for (const std::string& name : names) {
    std::filesystem::path dir = h.root() / "w" / name;
    std::filesystem::create_directories(dir);
    std::string session = "codex-hostile-" + std::to_string(n++);
    std::filesystem::remove(h.home() / "launch-codex");
    pl::SessionState st = h.call_ok<pl::SessionState>(cmd::StartSession{codex_spec(session, dir.string())});
    EXPECT_TRUE(st.running) << name;
    ASSERT_TRUE(BridgeHarness::eventually([&] { return !h.home_file("launch-codex").empty(); })) << name;
    std::vector<std::string> launch = split_nul(h.home_file("launch-codex"));
    ASSERT_FALSE(launch.empty());
    EXPECT_EQ(launch[0], dir.string());
    EXPECT_EQ(launch.size(), 2u) << "no arguments beyond the profile marker";
  }
  EXPECT_EQ(h.call_ok<pl::Sessions>(cmd::ListSessions{}).sessions.size(), names.size());
  for (int i = 1; i <= 3; ++i) EXPECT_FALSE(std::filesystem::exists(m + "-" + std::to_string(i))) << i;
}

}  // namespace
}  // namespace dz::test
