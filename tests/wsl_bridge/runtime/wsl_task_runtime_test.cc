/*
 * Connects a real bridge client to a helper process whose answers are scripted, then checks how
 * WslTaskRuntime and ControlRuntime turn those answers into results. The fixture passes the script
 * to the helper as environment variables, and the helper appends each request line it reads to a
 * log in the fixture's temporary directory. Tests therefore look at both ends: the result returned
 * to the caller and the JSON that was sent. Window launches go to a recording launcher, so no
 * terminal is opened.
 */
#include "wsl_bridge/runtime/wsl_task_runtime.h"

#include <gtest/gtest.h>

#include "test_support/run_task.h"
#include "test_support/test_support.h"
#include "wsl_bridge/bridge_client.h"
#include "wsl_bridge/runtime/control_runtime.h"

namespace dz::wsl_bridge {
namespace {

using control::ControlErrorCode;

// Records the windows it was asked to open.
class RecordingLauncher final : public TerminalLauncher {
 public:
  std::vector<std::string> opened;
  Task<Result<void, TaskError>> launch_terminal(std::string session, AgentProvider provider) override {
    // Title and session go into one string, so a single comparison covers both the provider and
    // the session passed in.
    opened.push_back(std::string(terminal_title(provider)) + " " + session);
    co_return Result<void, TaskError>{};
  }
};

// The "payload:" prefix makes the helper answer ok with the JSON after it. The session is "s" in
// every reply, while the tests use names such as "claude-x" and still expect success, so a match
// on the name is not required.
std::string state(bool running) {
  return std::string("payload:{\"type\":\"session_state\",\"data\":{\"session\":\"s\",\"running\":") +
         (running ? "true" : "false") + ",\"created\":false,\"killed\":false}}";
}
const std::string kPong = R"(payload:{"type":"pong","data":{"version":"v"}})";
const std::string kAccepted = R"(payload:{"type":"input_accepted","data":{"session":"s","submitted":false}})";
const std::string kResized = R"(payload:{"type":"resized","data":{"session":"s","columns":1,"rows":1}})";

ManagedTask task_in(std::string session, AgentProvider provider = AgentProvider::Claude) {
  ManagedTask t = new_managed_task(TaskSpec{});
  t.spec.session = std::move(session);
  t.spec.provider = provider;
  t.spec.working_directory = "/w";
  return t;
}

class ScriptedBridgeTest : public ::testing::Test {
 protected:
  // A bridge answering each command as `script` says ("refuse" when absent).
  std::shared_ptr<BridgeClient> bridge(std::vector<std::pair<std::string, std::string>> script) {
    BridgeLaunchSpec spec = direct_bridge_command((test::bin_dir() / "wsl_task_runtime_test_bridge").string());
    // The helper looks up "SCRIPT_" plus the command name, so the pair {"stop_session", ...}
    // becomes SCRIPT_stop_session. "refuse" lacks the "payload:" prefix, which leaves the helper's
    // payload empty and yields ok false.
    for (auto& [command, answer] : script) spec.envs.emplace_back("SCRIPT_" + command, answer);
    spec.envs.emplace_back("SCRIPT_LOG", log_path().string());
    // Connecting needs no script entries, because the helper answers ping and capabilities by
    // itself.
    auto client = run(connect_bridge_client(std::move(spec)));
    EXPECT_TRUE(client.ok()) << client.error().display();
    return client.ok() ? *client : nullptr;
  }
  std::filesystem::path log_path() const { return dir_.path() / "requests.log"; }
  std::string last_request() const {
    std::string log = test::read_file(log_path());
    // Without its final newline, "a\nb\n" becomes "a\nb", and the search below finds the break
    // before "b". With a single line rfind gives npos, and npos + 1 wraps to 0, so the whole line
    // is returned. An empty log gives an empty string.
    if (!log.empty()) log.pop_back();
    return log.substr(log.rfind('\n') + 1);
  }
  template <class T>
  T run(Task<T> t) {
    return test::run_task(test::shared_io_context(), std::move(t));
  }
  template <class T>
  static std::string error_text(const Result<void, T>& r) {
    return r.ok() ? "ok" : r.error().display();
  }

  // One log serves all bridges a test starts, since the helper opens it in append mode.
  test::ScopedTempDir dir_;
  std::shared_ptr<RecordingLauncher> launcher_ = std::make_shared<RecordingLauncher>();
};

TEST_F(ScriptedBridgeTest, RuntimeNeedsTheBridgeToConfirmEachTransition) {
  const ManagedTask t = task_in("claude-x");
  // Each row scripts one command; an empty outcome means that operation is not run for the row.
  struct Case {
    const char* what;
    std::string command, answer;
    std::string start, stop, open;  // outcome of each operation
  } cases[] = {
      {"running", "start_session", state(true), "ok", "", ""},
      {"start not running", "start_session", state(false),
       "task runtime failed: task bridge did not confirm the task is running", "", ""},
      {"start answered pong", "start_session", kPong,
       "task runtime failed: task bridge did not confirm the task is running", "", ""},
      {"start refused", "start_session", "refuse",
       "task runtime failed: the task bridge rejected the request: scripted: refused by the script", "", ""},
      {"stopped", "stop_session", state(false), "", "ok", ""},
      {"stop still running", "stop_session", state(true), "",
       "task runtime failed: task bridge did not confirm the task stopped", ""},
      {"open a running session", "has_session", state(true), "", "", "ok"},
      {"open a session that is gone", "has_session", state(false), "", "", "task runtime failed: task session is not running"},
      {"open answered pong", "has_session", kPong, "", "", "task runtime failed: task session is not running"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new helper per row keeps scripts apart, but the launcher is shared, so its list covers the
    // whole table.
    WslTaskRuntime runtime(bridge({{c.command, c.answer}}), launcher_);
    if (!c.start.empty()) {
      EXPECT_EQ(error_text(run(runtime.start_runtime_task(t))), c.start);
    }
    if (!c.stop.empty()) {
      EXPECT_EQ(error_text(run(runtime.stop_runtime_task(t))), c.stop);
    }
    if (!c.open.empty()) {
      EXPECT_EQ(error_text(run(runtime.open_runtime_terminal(t))), c.open);
    }
  }
  // Only the running session got a window.
  EXPECT_EQ(launcher_->opened, (std::vector<std::string>{"Claude Code claude-x"}));
  // Searches the log of all rows, as the start requests are not the last ones written.
  EXPECT_NE(test::read_file(log_path()).find(R"("command":{"type":"start_session","data":{"spec":{"session":"claude-x","provider":"claude")"),
            std::string::npos);
}

TEST_F(ScriptedBridgeTest, TerminalControlSendsOneCommandAndCollapsesFailures) {
  const ManagedTask t = task_in("codex-x");
  ControlRuntime none(nullptr);
  EXPECT_EQ(run(none.send_terminal_text(t, "ls")).error(), ControlErrorCode::TerminalUnavailable);
  EXPECT_EQ(run(none.send_terminal_key(t, 0)).error(), ControlErrorCode::TerminalUnavailable);
  EXPECT_EQ(run(none.set_terminal_size(t, 80, 24)).error(), ControlErrorCode::TerminalUnavailable);

  {
    ControlRuntime c(bridge({{"send_text", kAccepted}, {"send_key", kResized}, {"resize", kResized}}));
    EXPECT_TRUE(run(c.send_terminal_text(t, "echo \"hi\"\n")).ok());  // submitted false is still success
    // Compares from "command" to the end of the line, leaving out what precedes it. The newline in
    // the text stays escaped as JSON, so the request still fills one log line.
    EXPECT_EQ(last_request().substr(last_request().find("\"command\"")),
              R"("command":{"type":"send_text","data":{"session":"codex-x","text":"echo \"hi\"\n",)"
              R"("submit":false,"bracketed_paste":true,"key_delay_ms":0}}})");
    EXPECT_TRUE(run(c.set_terminal_size(t, 120, 40)).ok());  // the size echoed back is not checked
    EXPECT_NE(last_request().find(R"({"session":"codex-x","columns":120,"rows":40})"), std::string::npos);
    EXPECT_EQ(run(c.send_terminal_key(t, 13)).error(), ControlErrorCode::TerminalUnavailable);  // wrong reply kind
    // The request went out before the reply was rejected, and key 13 was sent as "ctrl_c".
    EXPECT_NE(last_request().find(R"("key":"ctrl_c")"), std::string::npos);
  }
  {
    // Here send_key gets the reply kind it needs and resize gets the wrong one, the reverse of the
    // block above. send_text has no entry, so the helper refuses it.
    ControlRuntime c(bridge({{"send_key", kAccepted}, {"resize", kAccepted}}));
    EXPECT_TRUE(run(c.send_terminal_key(t, 0)).ok());
    EXPECT_NE(last_request().find(R"("key":"enter")"), std::string::npos);
    EXPECT_EQ(run(c.set_terminal_size(t, 80, 24)).error(), ControlErrorCode::TerminalUnavailable);
    // Refused by the bridge: the bridge's own code is not passed on.
    EXPECT_EQ(run(c.send_terminal_text(t, "x")).error(), ControlErrorCode::TerminalUnavailable);
  }
}

}  // namespace
}  // namespace dz::wsl_bridge
