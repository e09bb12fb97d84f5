// Screens, scrollback, change detection, typing, keys, sizes, detaching and
// process trees of agent sessions in a real tmux server.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "bridge_harness.h"

namespace dz::test {
namespace {

namespace cmd = wsl_bridge::command;
namespace pl = wsl_bridge::payload;
using namespace std::chrono_literals;

TaskSpec spec_for(AgentProvider provider, std::string session, const BridgeHarness& h) {
  return TaskSpec{std::move(session), provider, "p", h.home().string(), std::nullopt, CodexPermissionMode::Inherit};
}

bool screen_has(BridgeHarness& h, const std::string& session, const std::string& needle) {
  return BridgeHarness::eventually([&] {
    return h.call_ok<pl::Screen>(cmd::CaptureScreen{session, 160}).text.find(needle) != std::string::npos;
  });
}

TEST(BridgeTerminal, ScreenAndScrollback) {
  BridgeHarness h;
  ASSERT_TRUE(h.call_ok<pl::SessionState>(cmd::StartSession{spec_for(AgentProvider::Kimi, "kimi-log", h)}).running);
  ASSERT_TRUE(screen_has(h, "kimi-log", "line 300"));
  pl::Screen screen = h.call_ok<pl::Screen>(cmd::CaptureScreen{"kimi-log", 3});
  EXPECT_TRUE(screen.running);
  EXPECT_LE(std::count(screen.text.begin(), screen.text.end(), '\n'), 2);

  pl::Scrollback sb = h.call_ok<pl::Scrollback>(cmd::CaptureScrollback{"kimi-log", 50});
  EXPECT_TRUE(sb.running);
  EXPECT_TRUE(sb.truncated);
  EXPECT_EQ(sb.captured_lines, 50u);
  // The history ends just above the visible screen, which shows line 300.
  EXPECT_EQ(sb.text.find("line 300"), std::string::npos);
  EXPECT_NE(sb.text.rfind("line "), std::string::npos);
  pl::Scrollback all = h.call_ok<pl::Scrollback>(cmd::CaptureScrollback{"kimi-log", 5000});
  EXPECT_FALSE(all.truncated);
  EXPECT_EQ(all.text.rfind("line 1\n", 0), 0u) << all.text.substr(0, 40);

  // A session that does not run is reported, not refused.
  pl::Screen gone = h.call_ok<pl::Screen>(cmd::CaptureScreen{"kimi-none", 160});
  EXPECT_FALSE(gone.running);
  EXPECT_TRUE(gone.text.empty());
  EXPECT_FALSE(h.call_ok<pl::Scrollback>(cmd::CaptureScrollback{"kimi-none", 10}).running);
  EXPECT_EQ(h.call_error(cmd::CaptureScreen{"kimi-log", 0}), "screen_lines_out_of_range");
}

// What a phone's scrollback request (5000 lines) gets from an agent that
// printed 6000 lines of wide characters, each wrapping onto a second row:
// all 5000, unless the 1 MB reply budget cut the reply (and said so). The
// deeper history is the bridge's session's own: the global option stays.
TEST(BridgeTerminal, ScrollbackHoldsFiveThousandWrappedLines) {
  BridgeHarness h;
  write_file(h.home() / ".local/bin/kimi",
             "#!/bin/bash\n"
             "w=$(printf '\xe6\xbc\xa2%.0s' {1..48})\n"  // 48 times U+6F22, 96 columns
             "for ((i = 1; i <= 6000; i++)); do echo \"\xe8\xa1\x8c$i $w\"; done\n"
             "echo 'all printed'\n"
             "exec sleep 600\n",
             0755);
  ASSERT_TRUE(h.call_ok<pl::SessionState>(cmd::StartSession{spec_for(AgentProvider::Kimi, "kimi-wide", h)}).running);
  ASSERT_TRUE(BridgeHarness::eventually(
      [&] { return h.call_ok<pl::Screen>(cmd::CaptureScreen{"kimi-wide", 160}).text.find("all printed") != std::string::npos; },
      60s));
  pl::Scrollback sb = h.call_ok<pl::Scrollback>(cmd::CaptureScrollback{"kimi-wide", 5000});
  EXPECT_TRUE(sb.running);
  EXPECT_TRUE(sb.captured_lines >= 5000u || (sb.truncated && sb.text.size() > 900'000u))
      << sb.captured_lines << " lines, " << sb.text.size() << " bytes";
  // Whole lines, joined back from their rows (the first and last may be cut
  // at the edges of the range; the second is whole).
  const std::size_t first_end = sb.text.find('\n');
  ASSERT_NE(first_end, std::string::npos);
  const std::string second = sb.text.substr(first_end + 1, sb.text.find('\n', first_end + 1) - first_end - 1);
  std::string wide;
  for (int i = 0; i < 48; ++i) wide += "\xe6\xbc\xa2";
  EXPECT_TRUE(second.starts_with("\xe8\xa1\x8c") && second.ends_with(" " + wide)) << second;

  EXPECT_EQ(h.tmux({"show-options", "-gv", "history-limit"}).value_or(""), "2000\n");
}

TEST(BridgeTerminal, ChangeDetectionWakesOnOutputAndNeverBlocksOthers) {
  BridgeHarness h;
  ASSERT_TRUE(h.call_ok<pl::SessionState>(cmd::StartSession{spec_for(AgentProvider::Claude, "claude-chat", h)}).running);
  ASSERT_TRUE(screen_has(h, "claude-chat", "claude ready"));
  pl::SessionChanged first = h.call_ok<pl::SessionChanged>(cmd::WaitForChange{"claude-chat", 0, 5000});
  EXPECT_TRUE(first.changed);
  EXPECT_TRUE(first.running);
  // Nothing changes: the wait ends unchanged with the same sequence.
  pl::SessionChanged idle = h.call_ok<pl::SessionChanged>(cmd::WaitForChange{"claude-chat", first.sequence, 300});
  EXPECT_FALSE(idle.changed);
  EXPECT_EQ(idle.sequence, first.sequence);

  // A held wait does not delay other requests: the ping is answered while
  // the 5-second wait is still open (the margin is a whole second).
  std::string held = h.send(cmd::WaitForChange{"claude-chat", first.sequence, 5000});
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(h.call_ok<pl::Pong>(cmd::Ping{}).version, "1.0.52");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
  EXPECT_FALSE(h.reply(held, 0ms));

  // Typing produces output, which ends the held wait with a new sequence.
  h.call_ok<pl::InputAccepted>(cmd::SendText{"claude-chat", "hello", true, false, 0});
  auto woke = h.reply(held);
  ASSERT_TRUE(woke);
  ASSERT_TRUE(woke->ok);
  const auto& changed = std::get<pl::SessionChanged>(*woke->payload);
  EXPECT_TRUE(changed.changed);
  EXPECT_NE(changed.sequence, first.sequence);
  EXPECT_TRUE(screen_has(h, "claude-chat", "got:hello"));

  // The user pipes the pane to a log of their own: changes are still seen,
  // and the user's pipe is left in place.
  std::string log = (h.root() / "user-log").string();
  ASSERT_TRUE(h.tmux({"pipe-pane", "-t", "=claude-chat:", "cat >> " + log}));
  pl::SessionChanged settled = changed;
  for (int i = 0; i < 5; ++i) {
    pl::SessionChanged s = h.call_ok<pl::SessionChanged>(cmd::WaitForChange{"claude-chat", settled.sequence, 300});
    if (!s.changed) break;
    settled = s;
  }
  std::string held2 = h.send(cmd::WaitForChange{"claude-chat", settled.sequence, 5000});
  h.call_ok<pl::InputAccepted>(cmd::SendText{"claude-chat", "again", true, false, 0});
  auto woke2 = h.reply(held2);
  ASSERT_TRUE(woke2 && woke2->ok);
  EXPECT_TRUE(std::get<pl::SessionChanged>(*woke2->payload).changed);
  h.call_ok<pl::SessionChanged>(cmd::WaitForChange{"claude-chat", 0, 100});
  h.call_ok<pl::InputAccepted>(cmd::SendText{"claude-chat", "logged", true, false, 0});
  EXPECT_TRUE(BridgeHarness::eventually([&] { return read_file(log).find("got:logged") != std::string::npos; }));

  // When the session ends, a waiter learns it.
  h.call_ok<pl::SessionState>(cmd::StopSession{"claude-chat"});
  pl::SessionChanged ended = h.call_ok<pl::SessionChanged>(
      cmd::WaitForChange{"claude-chat", std::get<pl::SessionChanged>(*woke2->payload).sequence, 5000});
  EXPECT_FALSE(ended.running);
}

TEST(BridgeTerminal, HostileTextArrivesExactlyAsSent) {
  BridgeHarness h;
  ASSERT_TRUE(h.call_ok<pl::SessionState>(cmd::StartSession{spec_for(AgentProvider::Codex, "codex-typing", h)}).running);
  ASSERT_TRUE(screen_has(h, "codex-typing", "READY"));
  std::string m = (h.root() / "pwned").string();
  const std::string text = "#(touch " + m + ") ; \\; 'q' \"dq\" $(touch " + m + "2) 日本 \x1b[31mred\x1b[0m ends;";
  h.call_ok<pl::InputAccepted>(cmd::SendText{"codex-typing", text, false, true, 0});
  // A pasted end marker is taken out, so the rest stays inside the paste.
  h.call_ok<pl::InputAccepted>(cmd::SendText{"codex-typing", "a\x1b[201~b\nc", false, true, 0});
  const std::string expected = "\x1b[200~" + text + "\x1b[201~" + "\x1b[200~ab\rc\x1b[201~";
  EXPECT_TRUE(BridgeHarness::eventually([&] { return h.home_file("typed-codex") == expected; }))
      << h.home_file("typed-codex");
  // Typed one key at a time, then submitted with Enter.
  pl::InputAccepted typed = h.call_ok<pl::InputAccepted>(cmd::SendText{"codex-typing", "x;\\;\n#", true, false, 5});
  EXPECT_TRUE(typed.submitted);
  EXPECT_TRUE(BridgeHarness::eventually([&] { return h.home_file("typed-codex").ends_with("x;\\;\r#\r"); }))
      << h.home_file("typed-codex");
  // Slow typing of a long text still answers well inside the client's
  // 8-second deadline, and the text arrives whole.
  std::string slow;
  for (int i = 0; i < 150; ++i) slow += static_cast<char>('a' + i % 26);
  std::string before = h.home_file("typed-codex");
  auto t0 = std::chrono::steady_clock::now();
  h.call_ok<pl::InputAccepted>(cmd::SendText{"codex-typing", slow, false, false, 255});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s);
  EXPECT_TRUE(BridgeHarness::eventually([&] { return h.home_file("typed-codex") == before + slow; }));
  EXPECT_FALSE(std::filesystem::exists(m));
  EXPECT_FALSE(std::filesystem::exists(m + "2"));
  EXPECT_EQ(h.call_error(cmd::SendText{"codex-none", "x", false, true, 0}), "session_not_running");
  EXPECT_EQ(h.call_error(cmd::SendText{"codex-typing", std::string(300'000, 'x'), false, true, 0}),
            "terminal_input_too_large");
}

TEST(BridgeTerminal, InputToOneSessionKeepsItsOrder) {
  BridgeHarness h;
  ASSERT_TRUE(h.call_ok<pl::SessionState>(cmd::StartSession{spec_for(AgentProvider::Codex, "codex-order", h)}).running);
  ASSERT_TRUE(screen_has(h, "codex-order", "READY"));
  // Sent back to back without waiting: each request runs on its own thread,
  // yet the text must arrive in the order of the lines.
  std::vector<std::string> ids;
  std::string expected;
  for (int i = 0; i < 30; ++i) {
    std::string piece = "k" + std::to_string(i) + ";";
    ids.push_back(h.send(cmd::SendText{"codex-order", piece, false, false, 0}));
    expected += piece;
  }
  for (const std::string& id : ids) {
    auto r = h.reply(id);
    ASSERT_TRUE(r && r->ok);
  }
  EXPECT_TRUE(BridgeHarness::eventually([&] { return h.home_file("typed-codex") == expected; }))
      << h.home_file("typed-codex");
}

TEST(BridgeTerminal, KeysSizesAndDetach) {
  BridgeHarness h;
  ASSERT_TRUE(h.call_ok<pl::SessionState>(cmd::StartSession{spec_for(AgentProvider::Codex, "codex-keys", h)}).running);
  ASSERT_TRUE(screen_has(h, "codex-keys", "READY"));
  struct Key {
    const char* name;
    std::string bytes;
  };
  const std::vector<Key> keys = {{"enter", "\r"}, {"tab", "\t"}, {"ctrl_c", "\x03"}, {"up", "\x1b[A"}, {"escape", "\x1b"}};
  std::string expected;
  for (const Key& k : keys) {
    h.call_ok<pl::InputAccepted>(cmd::SendKey{"codex-keys", k.name});
    expected += k.bytes;
  }
  EXPECT_TRUE(BridgeHarness::eventually([&] { return h.home_file("typed-codex") == expected; }))
      << h.home_file("typed-codex");
  EXPECT_EQ(h.call_error(cmd::SendKey{"codex-keys", "Enter"}), "invalid_terminal_key");

  pl::Resized size = h.call_ok<pl::Resized>(cmd::Resize{"codex-keys", 100, 30});
  EXPECT_EQ(size.columns, 100);
  EXPECT_EQ(size.rows, 30);
  EXPECT_EQ(h.call_error(cmd::Resize{"codex-keys", 0, 30}), "dimensions_out_of_range");

  // A resize reflows the screen without any output from the program (the
  // kimi fake is asleep); a waiter still learns of it.
  ASSERT_TRUE(h.call_ok<pl::SessionState>(cmd::StartSession{spec_for(AgentProvider::Kimi, "kimi-reflow", h)}).running);
  ASSERT_TRUE(screen_has(h, "kimi-reflow", "line 300"));
  pl::SessionChanged seen = h.call_ok<pl::SessionChanged>(cmd::WaitForChange{"kimi-reflow", 0, 5000});
  for (int i = 0; i < 5; ++i) {
    pl::SessionChanged s = h.call_ok<pl::SessionChanged>(cmd::WaitForChange{"kimi-reflow", seen.sequence, 300});
    if (!s.changed) break;
    seen = s;
  }
  std::string reflow = h.send(cmd::WaitForChange{"kimi-reflow", seen.sequence, 5000});
  h.call_ok<pl::Resized>(cmd::Resize{"kimi-reflow", 40, 10});
  auto reflowed = h.reply(reflow);
  ASSERT_TRUE(reflowed && reflowed->ok);
  EXPECT_TRUE(std::get<pl::SessionChanged>(*reflowed->payload).changed);

  EXPECT_EQ(h.call_ok<pl::Detached>(cmd::Detach{"codex-keys"}).clients, 0u);
  // A desktop terminal attached to the session is detached, not killed.
  pid_t client = h.attach_client("codex-keys");
  ASSERT_GT(client, 0);
  ASSERT_TRUE(BridgeHarness::eventually([&] {
    auto list = h.call_ok<pl::Sessions>(cmd::ListSessions{});
    return !list.sessions.empty() && list.sessions[0].attached_clients == 1;
  }));
  EXPECT_EQ(h.call_ok<pl::Detached>(cmd::Detach{"codex-keys"}).clients, 1u);
  EXPECT_TRUE(h.reap(client));
  EXPECT_EQ(h.call_ok<pl::Sessions>(cmd::ListSessions{}).sessions.at(0).attached_clients, 0u);
  EXPECT_TRUE(h.call_ok<pl::SessionState>(cmd::HasSession{"codex-keys"}).running);
  EXPECT_EQ(h.call_error(cmd::Detach{"codex-none"}), "session_not_running");
}

TEST(BridgeTerminal, ProcessTreeOfTheSession) {
  BridgeHarness h;
  ASSERT_TRUE(h.call_ok<pl::SessionState>(cmd::StartSession{spec_for(AgentProvider::Qwen, "qwen-tree", h)}).running);
  pl::ManagedProcesses tree;
  ASSERT_TRUE(BridgeHarness::eventually([&] {
    tree = h.call_ok<pl::ManagedProcesses>(cmd::ManagedProcessTree{"qwen-tree", 50});
    return std::any_of(tree.processes.begin(), tree.processes.end(),
                       [](const auto& p) { return p.command == "sleep"; });
  }));
  EXPECT_FALSE(tree.limited);
  ASSERT_GE(tree.processes.size(), 2u);
  // Parents come before their children.
  const auto& root = tree.processes[0];
  const auto& sleep = *std::find_if(tree.processes.begin(), tree.processes.end(),
                                    [](const auto& p) { return p.command == "sleep"; });
  EXPECT_EQ(sleep.args, "sleep 600");
  EXPECT_EQ(sleep.working_directory, h.home().string());
  EXPECT_TRUE(sleep.parent_pid.has_value());
  EXPECT_NE(root.pid, sleep.pid);
  pl::ManagedProcesses one = h.call_ok<pl::ManagedProcesses>(cmd::ManagedProcessTree{"qwen-tree", 1});
  EXPECT_EQ(one.processes.size(), 1u);
  EXPECT_TRUE(one.limited);
  EXPECT_TRUE(h.call_ok<pl::ManagedProcesses>(cmd::ManagedProcessTree{"qwen-none", 5}).processes.empty());
}

TEST(BridgeTerminal, RepairsWhatTmuxReportsIntoValidUtf8) {
  BridgeHarness h;
  // A session the user made by hand, in a directory whose name is not UTF-8.
  std::filesystem::path odd = h.root() / "bad\xff\xfe" "dir";
  std::filesystem::create_directories(odd);
  ASSERT_TRUE(h.tmux({"new-session", "-d", "-s", "mine", "-c", odd.string(), "printf 'bytes \\377\\376 end\\n'; sleep 600"}));
  // tmux reads a pane's directory from its process, which is in that
  // directory once it has printed; a listing before that may show the
  // server's own directory.
  ASSERT_TRUE(screen_has(h, "mine", "end"));
  pl::Sessions list = h.call_ok<pl::Sessions>(cmd::ListSessions{});
  ASSERT_EQ(list.sessions.size(), 1u);
  EXPECT_NE(list.sessions[0].working_directory.find("\xEF\xBF\xBD"), std::string::npos);
  for (const std::string& line : h.output_lines()) ASSERT_TRUE(wsl_bridge::read_bridge_response(line).ok()) << line;
}

}  // namespace
}  // namespace dz::test
