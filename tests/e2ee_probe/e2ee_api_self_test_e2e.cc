// `diverez e2ee-api-self-test` against a running `diverez serve` started
// without a token, with the hold proxy in front of the real bridge, a
// private tmux server and the self-test's fake agents on PATH.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2ee_probe/e2ee_api_self_test.h"
#include "e2ee_probe/selftest_world.h"
#include "remote_relay/test_relay.h"

namespace dz {
namespace {

using namespace std::chrono_literals;
using test::SelfTestWorld;

test::RunResult self_test(const SelfTestWorld& world, const std::vector<std::string>& options,
                          const std::vector<std::string>& env = {}) {
  std::vector<std::string> args{"e2ee-api-self-test", "--address", world.address()};
  args.insert(args.end(), options.begin(), options.end());
  test::RunOptions run = test::serve_run_options(world.agents());
  run.set_env.insert(run.set_env.end(), env.begin(), env.end());
  run.timeout = 120s;
  return test::run_process(test::bin_dir() / "diverez", args, run);
}

void expect_success(const test::RunResult& r) {
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, probe::kSelfTestSuccessLine);
  EXPECT_EQ(r.out.size(), 326u);
  EXPECT_EQ(r.err, "");
}

void expect_failure(const test::RunResult& r, const std::string& text) {
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: \"" + text + "\"\n");
}

const std::vector<std::string> kAllSwitches = {"--history-liveness-probe",      "--attachment-liveness-probe",
                                               "--scrollback-liveness-probe",   "--launch-liveness-probe",
                                               "--terminal-input-liveness-probe", "--prompt-liveness-probe",
                                               "--process-tree-liveness-probe"};

// One hold for each switch, at the operation it delays; each is longer than
// the probe's 800 ms windows and shorter than its 3 s silence limit.
//   launch        the session list asked under the launch lock, held past
//                 the 2 s a list stays fresh for launches (counted from
//                 its asking): no list the reconciliation loop gets can
//                 stand in for a launch's own, so every launch asks and is
//                 held. Past it by little: any list held over 2 s is stale
//                 when it comes, whatever the load, while the launch's own
//                 work after its list must still end within the 3 s of
//                 silence (a launch held 2.5 s took 2.54-2.7 s in all with
//                 two worlds on two processors)
//   scrollback    every scrollback capture (also of a task that has ended)
//   input         the text "tavrin-input-liveness"
//   prompt        the preparation of "tavrin-prompt-liveness", and the
//                 delivery of the prompt-commit task's prompt (its session
//                 is named after the "prompt-commit" directory), which must
//                 outlast the revocation sent 300 ms after it and still
//                 reach the agent
//   attachment    the start of every attachment's staging in WSL
//   process tree  the managed process tree
//   history       in the fixture server: the phone's history listing (its
//                 limit is 10; a task's own thread lookup passes) and the
//                 thread read of a conversation page
struct Holds {
  std::vector<std::string> bridge = {"list_sessions=2100",
                                     "capture_scrollback=1500",
                                     "send_text:tavrin-input-liveness=1500",
                                     "prepare_prompt:tavrin-prompt-liveness=1500",
                                     "commit_prompt:codex-prompt-commit=1500",
                                     "begin_attachment_stage=1500",
                                     "managed_process_tree=1500"};
  int thread_list_ms = 1500;
  int thread_read_ms = 1500;

  void apply_to_app_server(const SelfTestWorld& world) const {
    world.hold_app_server("thread_list", thread_list_ms, "\"limit\":10");
    world.hold_app_server("thread_read", thread_read_ms);
  }
};

// Waits until both logs hold every line: a hold is logged once it is over,
// and one still running when the self-test ended has at most 1.5 s to go.
void expect_held(const SelfTestWorld& world, const std::vector<std::string>& bridge,
                 const std::vector<std::string>& app_server) {
  const auto all_in = [](const std::filesystem::path& log, const std::vector<std::string>& lines) {
    const std::string text = test::read_file(log);
    for (const std::string& line : lines) {
      if (text.find(line) == std::string::npos) return false;
    }
    return true;
  };
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline &&
         !(all_in(world.bridge_hold_log(), bridge) && all_in(world.app_server_hold_log(), app_server))) {
    std::this_thread::sleep_for(50ms);
  }
  const std::string log = test::read_file(world.bridge_hold_log());
  for (const std::string& hold : bridge) EXPECT_NE(log.find(hold), std::string::npos) << hold << "\n" << log;
  const std::string app_log = test::read_file(world.app_server_hold_log());
  for (const std::string& hold : app_server) EXPECT_NE(app_log.find(hold), std::string::npos) << hold << "\n" << app_log;
}

TEST(E2eeApiSelfTestE2e, PairingApprovalRevocationAndRotationPass) {
  SelfTestWorld world;
  ASSERT_TRUE(world.ready());
  expect_success(self_test(world, {}));
  // The run ends with a rotated identity, and a second run pairs afresh.
  // The two terminal-only switches change nothing without a project.
  expect_success(self_test(world, {"--terminal-input-liveness-probe", "--process-tree-liveness-probe"}));
}

TEST(E2eeApiSelfTestE2e, AnOfferNamingAWssRelayIsReachedOverTls) {
  // serve links to a wss test relay whose certificate names "localhost"
  // and comes from a CA made here; serve and the self-test both trust it
  // through SSL_CERT_FILE. Every phone connection of the run goes through
  // the relay over TLS.
  test::ScopedTempDir dir;
  const test::TestCertificates certs = test::make_test_certificates("localhost");
  test::write_file(dir.path() / "ca.pem", certs.ca_pem, 0600);
  test::write_file(dir.path() / "relay-secret", test::TestRelayOptions{}.secret + "\n", 0600);
  test::TestRelayOptions relay_options;
  relay_options.certificate_pem = certs.certificate_pem;
  relay_options.private_key_pem = certs.private_key_pem;
  test::TestRelay relay(relay_options);
  const std::string trust = "SSL_CERT_FILE=" + (dir.path() / "ca.pem").string();
  SelfTestWorld world({},
                      {"--relay-url", relay.url("localhost"), "--relay-route-id", relay_options.route_id,
                       "--relay-secret-file", (dir.path() / "relay-secret").string()},
                      {trust});
  ASSERT_TRUE(world.ready());
  ASSERT_TRUE(world.daemon().wait_for_output("remote opaque relay connected", 10s)) << world.daemon().out();
  ASSERT_TRUE(relay.wait_for_desktop_links(1, 10s));
  expect_success(self_test(world, {}, {trust}));
  EXPECT_EQ(relay.desktop_links(), 1);
}

TEST(E2eeApiSelfTestE2e, ASuccessLineThatCannotBeWrittenFailsTheRun) {
  SelfTestWorld world;
  ASSERT_TRUE(world.ready());
  // Through a shell, so that the self-test's standard output is a full
  // device: every check passes and only the report is lost.
  test::RunOptions run = test::serve_run_options(world.agents());
  run.timeout = 120s;
  const std::string command = "exec '" + (test::bin_dir() / "diverez").string() + "' e2ee-api-self-test --address " +
                              world.address() + " >/dev/full";
  const test::RunResult r = test::run_process("/bin/sh", {"-c", command}, run);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, "Error: \"the success line could not be written to standard output: No space left on device\"\n");
}

TEST(E2eeApiSelfTestE2e, LivenessSwitchesWithoutATerminalProjectFailAfterThePlainRevocation) {
  SelfTestWorld world;
  ASSERT_TRUE(world.ready());
  const std::pair<std::string, std::string> cases[] = {
      {"--scrollback-liveness-probe", "scrollback liveness probe requires a terminal task"},
      {"--attachment-liveness-probe", "attachment liveness probe requires a terminal task"},
      {"--launch-liveness-probe", "task launch liveness probe requires a UTF-8 terminal project"},
      // Probe 4 comes first, so never the prompt-commit text.
      {"--prompt-liveness-probe", "prompt liveness probe requires a terminal task"},
  };
  for (const auto& [option, text] : cases) {
    SCOPED_TRACE(option);
    expect_failure(self_test(world, {option}), text);
  }
}

TEST(E2eeApiSelfTestE2e, TerminalProjectDrivesTheFakeCodexFromLaunchToHistory) {
  SelfTestWorld world;
  ASSERT_TRUE(world.ready());
  expect_success(self_test(world, {"--terminal-project", world.project()}));
}

TEST(E2eeApiSelfTestE2e, EverySwitchPassesWhileEachOperationIsHeld) {
  const Holds holds;
  SelfTestWorld world(holds.bridge);
  ASSERT_TRUE(world.ready());
  holds.apply_to_app_server(world);
  std::vector<std::string> options{"--terminal-project", world.project()};
  options.insert(options.end(), kAllSwitches.begin(), kAllSwitches.end());
  expect_success(self_test(world, options));
  // Every switch's hold happened during the run: a hold that silently
  // stopped holding would let a daemon that serves a phone one operation at
  // a time pass.
  expect_held(world,
              {"held list_sessions 2100 ms", "held capture_scrollback 1500 ms",
               "held send_text:tavrin-input-liveness 1500 ms", "held prepare_prompt:tavrin-prompt-liveness 1500 ms",
               "held commit_prompt:codex-prompt-commit 1500 ms", "held begin_attachment_stage 1500 ms",
               "held managed_process_tree 1500 ms"},
              {"held thread/list 1500ms", "held thread/read 1500ms"});
}

TEST(E2eeApiSelfTestE2e, AnAttachmentTheAgentCannotReadFailsTheRun) {
  SelfTestWorld world;
  ASSERT_TRUE(world.ready());
  // The fake codex is told not to confirm any attachment, as an agent that
  // never found the file would; it keeps working meanwhile.
  test::write_file(world.agents().home() / ".fake-codex-skip-attachment-check", "");
  expect_failure(self_test(world, {"--terminal-project", world.project()}),
                 "encrypted attachment was not delivered to the task runtime Agent");
}

TEST(E2eeApiSelfTestE2e, LiveOutputHeldPastTheHistoryWindowFailsTheRun) {
  // The line typed while the history listing is held is itself held past
  // the probe's 3 s silence limit, as if the daemon's live terminal waited
  // behind the history request: the 800 ms window ends the run first.
  Holds holds;
  holds.bridge.push_back("send_text:tavrin-history-liveness=3500");
  SelfTestWorld world(holds.bridge);
  ASSERT_TRUE(world.ready());
  holds.apply_to_app_server(world);
  expect_failure(self_test(world, {"--terminal-project", world.project(), "--history-liveness-probe"}),
                 "terminal live events were blocked by delayed Codex history");
}

}  // namespace
}  // namespace dz
