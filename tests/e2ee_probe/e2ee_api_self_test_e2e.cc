// `diverez e2ee-api-self-test` against a running `diverez serve` started
// without a token, with the hold proxy in front of the real bridge, a
// private tmux server and the self-test's fake agents on PATH.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <thread>

#include "e2e/serve_world.h"
#include "e2ee_probe/e2ee_api_self_test.h"
#include "e2ee_probe/selftest_agents.h"
#include "test_support/agent_world.h"
#include "test_support/subprocess.h"

namespace dz {
namespace {

using namespace std::chrono_literals;

class E2eeApiSelfTestE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    project_ = (world_.root() / "project").string();
    std::filesystem::create_directories(project_);
    test::install_selftest_agents(world_.home() / ".local/bin", world_.home(), project_);
    // The proxy's options live in a wrapper: the daemon passes a bridge
    // program nothing but "serve-stdio".
    bridge_ = world_.root() / "hold-bridge.sh";
    std::string holds;
    for (const std::string& h : holds_) holds += " --hold '" + h + "'";
    test::write_file(bridge_,
                     "#!/bin/sh\nexec '" + (test::bin_dir() / "hold-bridge").string() + "' --log '" +
                         hold_log().string() + "'" + holds + " -- '" + (test::bin_dir() / "tavrin-wsl-bridge").string() +
                         "' \"$@\"\n",
                     0755);
    port_ = test::free_port();
    daemon_.emplace(test::bin_dir() / "diverez",
                    std::vector<std::string>{"serve", "--bind", address(), "--state-dir",
                                             (world_.root() / "state").string(), "--bridge-program", bridge_.string()},
                    test::serve_run_options(world_));
    ASSERT_TRUE(daemon_->wait_for_output("version=1.0.52", 30s)) << daemon_->err();
  }
  void TearDown() override {
    if (!daemon_) return;
    daemon_->send_signal(SIGINT);
    EXPECT_EQ(daemon_->wait(15s).status, 0) << daemon_->err();
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::filesystem::path hold_log() const { return world_.root() / "holds.log"; }

  test::RunResult self_test(std::vector<std::string> switches) {
    std::vector<std::string> args{"e2ee-api-self-test", "--address", address()};
    args.insert(args.end(), switches.begin(), switches.end());
    test::RunOptions options = test::serve_run_options(world_);
    options.timeout = 120s;
    return test::run_process(test::bin_dir() / "diverez", args, options);
  }

  // The replies the proxy bridge holds back ("TYPE[:TEXT]=MS").
  std::vector<std::string> holds_;
  test::AgentWorld world_;
  std::string project_;
  std::filesystem::path bridge_;
  std::uint16_t port_ = 0;
  std::optional<test::ChildProcess> daemon_;
};

TEST_F(E2eeApiSelfTestE2e, PairingApprovalRevocationAndRotationPass) {
  test::RunResult r = self_test({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, probe::kSelfTestSuccessLine);
  EXPECT_EQ(r.out.size(), 326u);
  EXPECT_EQ(r.err, "");

  // The run ends with a rotated identity, and a second run pairs afresh.
  // The two terminal-only switches change nothing without a project.
  r = self_test({"--terminal-input-liveness-probe", "--process-tree-liveness-probe"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, probe::kSelfTestSuccessLine);
}

TEST_F(E2eeApiSelfTestE2e, LivenessSwitchesWithoutATerminalProjectFailAfterThePlainRevocation) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--scrollback-liveness-probe"}, "scrollback liveness probe requires a terminal task"},
      {{"--attachment-liveness-probe"}, "attachment liveness probe requires a terminal task"},
      {{"--launch-liveness-probe"}, "task launch liveness probe requires a UTF-8 terminal project"},
      // Probe 4 comes first, so never the prompt-commit text.
      {{"--prompt-liveness-probe"}, "prompt liveness probe requires a terminal task"},
  };
  for (const auto& [switches, text] : cases) {
    test::RunResult r = self_test(switches);
    EXPECT_EQ(r.status, 1) << switches[0];
    EXPECT_EQ(r.out, "") << switches[0];
    EXPECT_EQ(r.err, "Error: \"" + text + "\"\n") << switches[0];
  }
}

// Until the capability probe is built, a terminal run ends there, after the
// launch, scrollback, input, prompt and attachment steps have passed.
constexpr const char* kEndsAtCapabilities = "Error: \"the task capability probe is not available in this build yet\"\n";

TEST_F(E2eeApiSelfTestE2e, TerminalProbeDrivesTheFakeCodexThroughLaunchInputPromptAndAttachment) {
  test::RunResult r = self_test({"--terminal-project", project_});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kEndsAtCapabilities);
}

TEST_F(E2eeApiSelfTestE2e, AnAttachmentTheAgentCannotReadFailsTheRun) {
  // The fake codex is told not to confirm any attachment, as an agent that
  // never found the file would; it keeps working meanwhile.
  test::write_file(world_.home() / ".fake-codex-skip-attachment-check", "");
  test::RunResult r = self_test({"--terminal-project", project_});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: \"encrypted attachment was not delivered to the task runtime Agent\"\n");
}

// One hold for each switch, at the operation it delays. Each is longer than
// the probe's 800 ms windows and shorter than its 3 s silence limit. The
// prompt switch holds two: the preparation of "tavrin-prompt-liveness",
// and the delivery of the prompt-commit task's prompt (its session is named
// after the "prompt-commit" directory), which must outlast the revocation
// that follows it by 300 ms and still reach the agent.
class E2eeApiSelfTestHeld : public E2eeApiSelfTestE2e {
 protected:
  E2eeApiSelfTestHeld() {
    holds_ = {"list_sessions=1500",
              "capture_scrollback=1500",
              "send_text:tavrin-input-liveness=1500",
              "prepare_prompt:tavrin-prompt-liveness=1500",
              "commit_prompt:codex-prompt-commit=1500",
              "begin_attachment_stage=1500"};
  }
  void SetUp() override {
    E2eeApiSelfTestE2e::SetUp();
    test::hold_app_server_method(world_.home(), "thread_list", 1500);
  }

  // Every switch's hold must have happened during the run: a hold that
  // silently stopped holding would let a serial daemon pass. A hold is
  // logged once it is over, so one still running when the self-test ended
  // is waited for (it has at most 1.5 s to go).
  void expect_held(const std::vector<std::string>& bridge, const std::vector<std::string>& app_server) {
    const auto all_in = [](const std::string& log, const std::vector<std::string>& lines) {
      for (const std::string& line : lines) {
        if (log.find(line) == std::string::npos) return false;
      }
      return true;
    };
    const std::filesystem::path app_server_log = world_.home() / "fake/holds.log";
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline &&
           !(all_in(test::read_file(hold_log()), bridge) && all_in(test::read_file(app_server_log), app_server))) {
      std::this_thread::sleep_for(50ms);
    }
    const std::string log = test::read_file(hold_log());
    for (const std::string& hold : bridge) EXPECT_NE(log.find(hold), std::string::npos) << hold << "\n" << log;
    const std::string app_log = test::read_file(app_server_log);
    for (const std::string& hold : app_server) {
      EXPECT_NE(app_log.find(hold), std::string::npos) << hold << "\n" << app_log;
    }
  }
};

TEST_F(E2eeApiSelfTestHeld, HeartbeatsAndOrderingSurviveEveryHeldTerminalOperation) {
  test::RunResult r = self_test({"--terminal-project", project_, "--launch-liveness-probe", "--scrollback-liveness-probe",
                                 "--terminal-input-liveness-probe", "--prompt-liveness-probe",
                                 "--history-liveness-probe", "--attachment-liveness-probe"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kEndsAtCapabilities);
  expect_held({"held list_sessions 1500 ms", "held capture_scrollback 1500 ms",
               "held send_text:tavrin-input-liveness 1500 ms", "held prepare_prompt:tavrin-prompt-liveness 1500 ms",
               "held begin_attachment_stage 1500 ms"},
              {"held thread/list 1500ms"});
}

}  // namespace
}  // namespace dz
