// The engine in-process, for what the program cannot be made to show
// cheaply: replies cut to the line budget.
#include "bridge/bridge_engine.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "bridge/text.h"
#include "bridge_harness.h"

namespace dz::test {
namespace {

namespace cmd = wsl_bridge::command;
namespace pl = wsl_bridge::payload;

TEST(BridgeEngine, CutsLongTextsToTheReplyBudgetKeepingTheNewestLines) {
  BridgeHarness h;  // provides the private tmux server
  ASSERT_TRUE(h.tmux({"new-session", "-d", "-s", "long", "-x", "80", "-y", "20",
                      "for i in $(seq 1 500); do echo \"row $i\"; done; sleep 600"}));
  ASSERT_TRUE(BridgeHarness::eventually([&] {
    auto out = h.tmux({"capture-pane", "-p", "-t", "=long:"});
    return out && out->find("row 500") != std::string::npos;
  }));
  ::setenv("TMUX_TMPDIR", (h.root() / "tmux").c_str(), 1);
  std::filesystem::create_directories(h.root() / "engine-run");
  {
    bridge::EngineOptions o;
    o.version = "test";
    o.attachment_dir = h.root() / "engine-attachments";
    o.runtime_dir = h.root() / "engine-run";
    o.reply_budget_bytes = 300;
    bridge::BridgeEngine engine(std::move(o));

    auto sb = engine.handle(cmd::CaptureScrollback{"long", 5000});
    ASSERT_TRUE(sb.ok()) << sb.error().display();
    const auto& scroll = std::get<pl::Scrollback>(*sb);
    EXPECT_TRUE(scroll.truncated);
    EXPECT_LE(bridge::json_string_size(scroll.text), 300u);
    EXPECT_GT(scroll.captured_lines, 5u);
    // The newest history line is the one just above the 20 visible rows.
    EXPECT_TRUE(scroll.text.ends_with("row 481")) << scroll.text;

    auto screen = engine.handle(cmd::CaptureScreen{"long", 160});
    ASSERT_TRUE(screen.ok());
    EXPECT_LE(bridge::json_string_size(std::get<pl::Screen>(*screen).text), 300u);
    engine.shutdown();
  }
  ::unsetenv("TMUX_TMPDIR");
}

}  // namespace
}  // namespace dz::test
