// The bridge program's transport: what it answers, what it refuses, and that
// nothing but complete reply lines ever reaches its standard output.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bridge_harness.h"
#include "wsl_bridge/bridge_protocol.h"

namespace dz::test {
namespace {

namespace cmd = wsl_bridge::command;
namespace pl = wsl_bridge::payload;
using namespace std::chrono_literals;

TEST(BridgeProgram, AnswersTheConnectionCheck) {
  BridgeHarness h;
  EXPECT_EQ(h.call_ok<pl::Pong>(cmd::Ping{}).version, "1.0.52");
  pl::Capabilities caps = h.call_ok<pl::Capabilities>(cmd::Capabilities{});
  EXPECT_EQ(caps.providers, (std::vector<AgentProvider>{AgentProvider::Codex, AgentProvider::Claude,
                                                        AgentProvider::Kimi, AgentProvider::Qwen}));
  EXPECT_EQ(caps.tmux_version.rfind("tmux ", 0), 0u) << caps.tmux_version;
  EXPECT_GT(caps.max_input_bytes, 0u);
  EXPECT_EQ(h.call_ok<pl::HomeDirectory>(cmd::GetHomeDirectory{}).path, h.home().string());
  // No tmux server yet: an empty list, not an error.
  EXPECT_TRUE(h.call_ok<pl::Sessions>(cmd::ListSessions{}).sessions.empty());
}

TEST(BridgeProgram, RefusesWhatItCannotReadAndKeepsServing) {
  BridgeHarness h;
  const std::string id = "3f1c2a9e-1111-4aaa-8bbb-0123456789ab";
  // Readable id, unknown command: refused under that id.
  h.send_raw(R"({"protocol":"tavrin-wsl-bridge/1","id":")" + id + R"(","command":{"type":"reboot"}})" "\n");
  // Invalid UTF-8 inside the text: refused too, the id is still found.
  const std::string id2 = "3f1c2a9e-2222-4aaa-8bbb-0123456789ab";
  h.send_raw(R"({"protocol":"tavrin-wsl-bridge/1","id":")" + id2 +
             "\",\"command\":{\"type\":\"send_text\",\"data\":{\"session\":\"s\",\"text\":\"\xff\","
             "\"submit\":false,\"bracketed_paste\":false,\"key_delay_ms\":0}}}\n");
  // Another protocol version, and an id that is no UUID.
  const std::string id3 = "3f1c2a9e-3333-4aaa-8bbb-0123456789ab";
  h.send_raw(R"({"protocol":"tavrin-wsl-bridge/2","id":")" + id3 + R"(","command":{"type":"ping"}})" "\n");
  h.send_raw(R"({"protocol":"tavrin-wsl-bridge/1","id":"x;y","command":{"type":"ping"}})" "\n");
  // Noise with no id at all, blank lines and a CRLF request.
  h.send_raw("garbage\n\n   \n[1,2]\n");
  const std::string id4 = "3f1c2a9e-4444-4aaa-8bbb-0123456789ab";
  h.send_raw(R"({"protocol":"tavrin-wsl-bridge/1","id":")" + id4 + R"(","command":{"type":"ping"}})" "\r\n");

  auto r1 = h.reply(id);
  ASSERT_TRUE(r1);
  EXPECT_FALSE(r1->ok);
  EXPECT_EQ(r1->error->code, "invalid_request");
  auto r2 = h.reply(id2);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->error->code, "invalid_request");
  auto r3 = h.reply(id3);
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->error->code, "unsupported_protocol");
  EXPECT_EQ(r3->error->message, "unsupported WSL bridge protocol version or request id");
  auto r_bad_id = h.reply("x;y");
  ASSERT_TRUE(r_bad_id);
  EXPECT_EQ(r_bad_id->error->code, "unsupported_protocol");
  auto r4 = h.reply(id4);
  ASSERT_TRUE(r4);
  EXPECT_TRUE(r4->ok);

  // An over-long line is dropped whole; the next request is served.
  h.send_raw(std::string(wsl_bridge::kBridgeMaxLineBytes + 10, 'x') + "\n");
  EXPECT_EQ(h.call_ok<pl::Pong>(cmd::Ping{}).version, "1.0.52");

  for (const std::string& line : h.output_lines()) {
    auto r = wsl_bridge::read_bridge_response(line);
    ASSERT_TRUE(r.ok()) << "non-protocol output: " << line;
    EXPECT_EQ(r->protocol, "tavrin-wsl-bridge/1");
  }
  EXPECT_EQ(h.output_lines().size(), 6u);
}

// Asked to end either way (its input closes, or SIGTERM while the input is
// still open), the bridge exits normally and removes its runtime folder.
TEST(BridgeProgram, EndsAtTheEndOfItsInputOrOnSigtermAndRemovesItsRuntimeFolder) {
  for (const bool by_signal : {false, true}) {
    SCOPED_TRACE(by_signal ? "SIGTERM" : "end of input");
    BridgeHarness h;
    const std::filesystem::path run = h.root() / "run";  // its XDG_RUNTIME_DIR
    auto folders = [&] {
      std::vector<std::string> names;
      for (const auto& entry : std::filesystem::directory_iterator(run)) {
        names.push_back(entry.path().filename().string());
      }
      return names;
    };
    h.call_ok<pl::Pong>(cmd::Ping{});  // serving, its folder made
    const std::vector<std::string> made = folders();
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].rfind("tavrin-bridge-", 0), 0u) << made[0];
    EXPECT_EQ(by_signal ? h.terminate_and_wait() : h.close_and_wait(), 0);
    EXPECT_EQ(folders(), std::vector<std::string>{});
  }
}

TEST(BridgeProgram, ExitsWhenItsInputClosesAndLeavesSessionsRunning) {
  BridgeHarness h;
  TaskSpec spec{"qwen-stays", AgentProvider::Qwen, "p", h.home().string(), std::nullopt, CodexPermissionMode::Inherit};
  ASSERT_TRUE(h.call_ok<pl::SessionState>(cmd::StartSession{spec}).running);
  // A long wait in flight must not hold the exit back for its full length.
  auto first = h.call_ok<pl::SessionChanged>(cmd::WaitForChange{"qwen-stays", 0, 5000});
  ASSERT_TRUE(first.changed);
  h.send(cmd::WaitForChange{"qwen-stays", first.sequence, 5000});
  std::this_thread::sleep_for(200ms);  // let the wait begin; not a correctness condition
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(h.close_and_wait(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_TRUE(h.tmux({"has-session", "-t", "=qwen-stays"}));
}

}  // namespace
}  // namespace dz::test
