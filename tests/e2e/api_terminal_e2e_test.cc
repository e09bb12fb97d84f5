// The terminal routes and the live view of a running `serve` with the real
// task bridge, tmux and a fake agent: what the desktop client does with a
// task's terminal, end to end, and a shutdown that a connected live viewer
// does not hold up.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "api/http_test_client.h"
#include "api/sse_test_client.h"
#include "e2e/serve_world.h"
#include "test_support/agent_world.h"
#include "test_support/subprocess.h"

namespace dz {
namespace {

using namespace std::chrono_literals;
using test::json_text;

TEST(ApiTerminalE2e, TypeWatchAndKillThroughTheDaemon) {
  test::AgentWorld world;
  test::RunOptions options = test::serve_run_options(world);
  const std::uint16_t port = test::free_port();
  test::ChildProcess daemon(test::bin_dir() / "diverez",
                            {"serve", "--bind", "127.0.0.1:" + std::to_string(port), "--state-dir",
                             (world.root() / "state").string(), "--bridge-program",
                             (test::bin_dir() / "tavrin-wsl-bridge").string()},
                            options);
  ASSERT_TRUE(daemon.wait_for_output("version=1.0.52", 30s)) << daemon.err();
  test::HttpClient client(port);
  const std::vector<std::pair<std::string, std::string>> json = {{"content-type", "application/json"}};

  auto started = client.request("POST", "/api/admin/sessions", json,
                                R"({"cwd":")" + world.project("app").string() + R"("})");
  ASSERT_EQ(started.status, 201u) << started.body;
  const std::string session = json_text(started.body, "session");

  // A viewer, then input: the viewer sees the input and the agent's echo.
  test::SseClient viewer(port, "/api/live");
  ASSERT_EQ(viewer.status(), 200u);
  ASSERT_EQ(viewer.next_frame(),
            "event: stream.ready\ndata: {\"session\":\"" + session + "\",\"mode\":\"event-replay\",\"retryMs\":1200}");
  auto typed = client.request("POST", "/api/input", json, R"({"text":"hello daemon","submit":true})");
  ASSERT_EQ(typed.status, 200u) << typed.body;
  const std::string frames = viewer.frames_until("got:hello daemon");
  EXPECT_NE(frames.find("event: interaction.input"), std::string::npos) << frames;
  EXPECT_NE(frames.find("got:hello daemon"), std::string::npos) << frames;
  EXPECT_NE(json_text(client.request("GET", "/api/screen?lines=40").body, "screen").find("got:hello daemon"),
            std::string::npos);

  auto killed = client.request("POST", "/api/kill", json, "{}");
  EXPECT_EQ(killed.body, R"({"killed":true,"ok":true,"session":")" + session + R"("})");
  EXPECT_FALSE(world.tmux({"has-session", "-t", "=" + session}).has_value());

  // A connected viewer does not keep the daemon from stopping.
  test::SseClient idle(port, "/api/live?session=" + session);
  ASSERT_EQ(idle.status(), 200u);
  daemon.send_signal(SIGINT);
  EXPECT_EQ(daemon.wait(15s).status, 0) << daemon.err();
}

}  // namespace
}  // namespace dz
