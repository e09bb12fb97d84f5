// The local API of a running `serve` with the real task bridge, tmux and
// fake agents: a start over HTTP becomes a tmux session running the agent,
// the admin routes wait for the stored status, and the token file guards
// every route but the health probe.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <thread>

#include "api/http_test_client.h"
#include "control/json.h"
#include "e2e/serve_world.h"
#include "test_support/agent_world.h"
#include "test_support/subprocess.h"

namespace dz {
namespace {

using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;
using test::json_text;

const std::string kToken = "e2e-token-0123456789abcdefghijklmnopq";

// Each test gets its own daemon, port and state directory. world_ is declared first and so
// destroyed last, after the client and the daemon that use its directories.
class ApiTaskE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::filesystem::path token = world_.root() / "token";
    // The file ends in a newline but requests send the bare token, so these tests also rely on the
    // daemon leaving the newline out of the comparison.
    test::write_file(token, kToken + "\n", 0600);
    test::RunOptions options = test::serve_run_options(world_);
    port_ = test::free_port();
    daemon_.emplace(test::bin_dir() / "diverez",
                    std::vector<std::string>{"serve", "--bind", "127.0.0.1:" + std::to_string(port_), "--state-dir",
                                             (world_.root() / "state").string(), "--bridge-program",
                                             (test::bin_dir() / "tavrin-wsl-bridge").string(),
                                             "--local-api-token-file", token.string()},
                    options);
    // No request may be sent before this line appears, so the client is created after it. The text
    // names an exact version and has to change with the daemon's.
    ASSERT_TRUE(daemon_->wait_for_output("version=1.0.52", 30s)) << daemon_->err();
    client_.emplace(port_);
  }
  // GoogleTest calls this even when SetUp stopped at a failed assertion, so the daemon may not
  // exist. The client goes first, closing its side before the daemon is interrupted and must exit
  // with status 0.
  void TearDown() override {
    client_.reset();
    if (!daemon_) return;
    daemon_->send_signal(SIGINT);
    EXPECT_EQ(daemon_->wait(15s).status, 0) << daemon_->err();
  }

  test::HttpReply post(const std::string& path, const std::string& body) {
    return client_->request("POST", path, {{"x-tavrin-local-token", kToken}, {"content-type", "application/json"}},
                            body);
  }
  // Polls GET /v1/tasks until the task shows `status` (bounded).
  bool wait_for_status(const std::string& id, const std::string& status) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto list = client_->request("GET", "/v1/tasks", {{"x-tavrin-local-token", kToken}});
      if (status_in_list(list.body, id) == status) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // Returns an empty string when the body does not parse, has no task list or lacks the id, so
  // wait_for_status simply polls again.
  static std::string status_in_list(const std::string& body, const std::string& id) {
    json::Reader r(body);
    auto v = r.read_value();
    if (!v || !v->as_object() || !v->as_object()->count("tasks")) return {};
    const json::Value::Array* tasks = v->as_object()->at("tasks").as_array();
    for (const json::Value& t : tasks ? *tasks : json::Value::Array{}) {
      const auto* o = t.as_object();
      if (o && o->count("id") && *o->at("id").as_string() == id) return *o->at("status").as_string();
    }
    return {};
  }
  bool session_exists(const std::string& session) {
    // The "=" asks tmux for an exact name. Without it a prefix is enough, and "codex-two" would
    // also match a session called "codex-two-2".
    return world_.tmux({"has-session", "-t", "=" + session}).has_value();
  }
  // The pane's text once it shows `text`, or its last capture (bounded).
  std::string pane_showing(const std::string& session, const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::optional<std::string> pane;
    while (std::chrono::steady_clock::now() < deadline) {
      // The trailing colon makes the target a session, whose active pane is captured, while "="
      // still demands the exact name.
      pane = world_.tmux({"capture-pane", "-p", "-t", "=" + session + ":"});
      if (pane && pane->find(text) != std::string::npos) break;
      std::this_thread::sleep_for(50ms);
    }
    // On a timeout the last capture is returned, so the caller's failed assertion can print what
    // the screen really showed.
    return pane.value_or("<no pane>");
  }

  test::AgentWorld world_;
  std::uint16_t port_ = 0;
  std::optional<test::ChildProcess> daemon_;
  std::optional<test::HttpClient> client_;
};

TEST_F(ApiTaskE2e, StartBecomesATmuxSessionAndStopEndsIt) {
  auto probe = client_->request("GET", "/api/health-probe");
  EXPECT_EQ(probe.status, 200u);
  EXPECT_EQ(json_text(probe.body, "bridgeAttached"), "true");
  EXPECT_EQ(client_->request("GET", "/v1/tasks").status, 401u);

  // The path goes into the JSON unescaped, which works as long as it holds no quotes or
  // backslashes.
  auto started = post("/v1/tasks/start", R"({"cwd":")" + world_.project("app").string() + R"(","provider":"claude"})");
  ASSERT_EQ(started.status, 202u) << started.body;
  const std::string id = json_text(started.body, "taskId");
  EXPECT_EQ(json_text(started.body, "session"), "claude-app");
  // A 202 only says the start was accepted, so the session is checked after the stored status
  // becomes "running".
  ASSERT_TRUE(wait_for_status(id, "running"));
  EXPECT_TRUE(session_exists("claude-app"));
  // The session can exist before the agent has printed anything, hence the polling for its
  // greeting.
  const std::string pane = pane_showing("claude-app", "claude ready");
  EXPECT_NE(pane.find("claude ready"), std::string::npos) << pane;

  auto stopped = post("/api/admin/sessions/stop", R"({"session":"claude-app"})");
  ASSERT_EQ(stopped.status, 200u) << stopped.body;
  EXPECT_EQ(json_text(stopped.body, "kill"), "true");
  EXPECT_EQ(json_text(stopped.body, "message"), "电脑任务已结束。");
  // Checked without polling: the 200 from the admin route must mean the session is already gone,
  // unlike the 202 from /v1/tasks/stop.
  EXPECT_FALSE(session_exists("claude-app"));
}

TEST_F(ApiTaskE2e, AdminStartAnswersOnceTheSessionRuns) {
  // No provider is given here, and the expected name "codex-two" shows that Codex is the default,
  // joined with the folder name.
  auto r = post("/api/admin/sessions", R"({"cwd":")" + world_.project("two").string() + R"("})");
  ASSERT_EQ(r.status, 201u) << r.body;
  EXPECT_EQ(json_text(r.body, "session"), "codex-two");
  EXPECT_EQ(json_text(r.body, "runtimeConfirmed"), "true");
  EXPECT_EQ(json_text(r.body, "mode"), "new");
  // The answer came after the runtime confirmed the start: the session is
  // there without waiting.
  EXPECT_TRUE(session_exists("codex-two"));

  // A second start in the same folder gets the next free name.
  auto second = post("/v1/tasks/start", R"({"cwd":")" + world_.project("two").string() + R"("})");
  ASSERT_EQ(second.status, 202u) << second.body;
  EXPECT_EQ(json_text(second.body, "session"), "codex-two-2");
  auto stop = post("/v1/tasks/stop", R"({"session":"codex-two-2"})");
  ASSERT_EQ(stop.status, 202u) << stop.body;
  // The stop request named the session, but the list is searched by task id, so the id comes from
  // the earlier start reply.
  EXPECT_TRUE(wait_for_status(json_text(second.body, "taskId"), "stopped"));
}

}  // namespace
}  // namespace dz
