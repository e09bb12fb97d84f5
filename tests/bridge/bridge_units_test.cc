// Pure helpers of the bridge program: text repair and the re-checks of what
// the daemon sends.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "bridge/bridge_error.h"
#include "bridge/request_reader.h"
#include "bridge/subprocess.h"
#include "bridge/task_checks.h"
#include "bridge/tmux.h"
#include "bridge/worker_pool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include "bridge/text.h"
#include "wsl_bridge/bridge_protocol.h"

namespace dz::bridge {
namespace {

TEST(BridgeText, RepairsIllFormedUtf8) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"日本", "日本"},
      {"a\xff" "b", "a" + r + "b"},
      {"\xC0\xAF", r + r},            // overlong form
      {"\xED\xA0\x80", r + r + r},    // UTF-16 surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xE6\x97", r},                // cut at the end
      {"\xE6\x97x", r + "x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(repair_utf8(c.in), c.out) << c.in;
    EXPECT_TRUE(is_valid_utf8(repair_utf8(c.in)));
  }
}

TEST(BridgeText, StripsPasteMarkersEvenWhenTheyReassemble) {
  EXPECT_EQ(strip_paste_markers("a\x1b[201~b\x1b[200~c"), "abc");
  EXPECT_EQ(strip_paste_markers("\x1b[20\x1b[201~1~x"), "x");
  EXPECT_EQ(strip_paste_markers("\x1b[31m"), "\x1b[31m");
}

TEST(BridgeText, KeepsTheNewestLinesWithinAJsonBudget) {
  bool cut = false;
  EXPECT_EQ(keep_tail("a\nbb\nccc", 10, 1000, cut), "a\nbb\nccc");
  EXPECT_FALSE(cut);
  EXPECT_EQ(keep_tail("a\nbb\nccc", 2, 1000, cut), "bb\nccc");
  EXPECT_TRUE(cut);
  // Every budget: the result is a whole-line suffix whose JSON fits.
  const std::string text = "one\n\"two\"\n\tthree\nfour\x01";
  for (std::size_t budget = 2; budget < 40; ++budget) {
    std::string kept = keep_tail(text, 100, budget, cut);
    EXPECT_LE(json_string_size(kept), budget) << budget;
    EXPECT_TRUE(text.ends_with(kept)) << budget;
    EXPECT_TRUE(kept.empty() || kept.size() == text.size() || text[text.size() - kept.size() - 1] == '\n');
  }
}

TEST(BridgeText, DecodesBothBase64Alphabets) {
  EXPECT_EQ(decode_base64("aGn_-w"), std::string("hi\xff\xfb", 4));
  EXPECT_EQ(decode_base64("aGn/+w=="), std::string("hi\xff\xfb", 4));
  EXPECT_FALSE(decode_base64("a"));
  EXPECT_FALSE(decode_base64("a b="));
}

// A character at a time, six bits in and a byte out whenever eight are
// there: slow and plainly right, the reference for the decoder's fast path.
std::optional<std::string> decode_base64_slowly(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  if (text.size() % 4 == 1) return std::nullopt;
  static constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  static constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    std::size_t v = kStd.find(ch);
    if (v == std::string_view::npos) v = kUrl.find(ch);
    if (v == std::string_view::npos) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

TEST(BridgeText, Base64DecodeAgreesWithTheSlowReference) {
  // Every length up to 300 (whole groups and both tails), drawn from both
  // alphabets, with padding, stray characters and a NUL mixed in now and
  // then at any position.
  static constexpr std::string_view kChars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/-_";
  std::uint32_t seed = 12345;
  auto next = [&seed] { return (seed = seed * 1103515245 + 12345) >> 8; };
  for (int round = 0; round < 4; ++round) {
    for (std::size_t n = 0; n <= 300; ++n) {
      std::string text;
      for (std::size_t i = 0; i < n; ++i) text.push_back(kChars[next() % kChars.size()]);
      if (round == 1 && n > 0) text[next() % n] = "= .\n\0\xff"[next() % 6];
      if (round == 2) text += std::string(next() % 3, '=');
      if (round == 3 && n > 0) text[n - 1] = '=';
      EXPECT_EQ(decode_base64(text), decode_base64_slowly(text)) << "round " << round << ", length " << n;
    }
  }
}

TEST(BridgeErrors, EveryCodeHasItsOwnWireCodeAndMessage) {
  std::set<std::string_view> codes;
  for (int i = 0; i <= static_cast<int>(Errc::Internal); ++i) {
    Errc e = static_cast<Errc>(i);
    std::string_view code = errc_code(e);
    EXPECT_TRUE(codes.insert(code).second) << code;
    EXPECT_EQ(code.find_first_not_of("abcdefghijklmnopqrstuvwxyz_"), std::string_view::npos) << code;
    EXPECT_FALSE(errc_message(e).empty()) << code;
  }
  wsl_bridge::BridgeFailure f = fault(Errc::TmuxFailed, "bad\xff").to_failure();
  EXPECT_EQ(f.code, "tmux_failed");
  EXPECT_EQ(f.message, "tmux did not carry out the command: bad\xEF\xBF\xBD");
  EXPECT_TRUE(f.retryable);
  EXPECT_FALSE(fault(Errc::SessionExists).to_failure().retryable);
}

TEST(BridgeChecks, SessionNames) {
  EXPECT_TRUE(check_session_name("codex-my_project-2").ok());
  EXPECT_TRUE(check_session_name(std::string(80, 'a')).ok());
  EXPECT_TRUE(check_session_name("TAVRIN-WSL-BRIDGE").ok());
  for (std::string bad : {std::string(""), std::string(81, 'a'), std::string("codex.app"), std::string("_x"),
                          std::string("a b"), std::string("a:b"), std::string("a=b"), std::string("é")}) {
    auto r = check_session_name(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().to_failure().message, "invalid task session name");
  }
  EXPECT_EQ(check_session_name("tavrin-remote").error().code, Errc::ServiceSession);
}

TEST(BridgeTmux, TellsAMissingSessionOrServerFromAFailure) {
  struct Case {
    int exit_code;
    std::string err;
    bool missing;
  };
  const std::vector<Case> cases = {
      {1, "can't find session: =codex-a\n", true},
      {1, "can't find pane: =codex-a:\n", true},
      {1, "no server running on /tmp/tmux-0/default\n", true},
      {1, "error connecting to /tmp/tmux-0/default (No such file or directory)\n", true},
      // A client that reached the server as it ended with its last session.
      {1, "server exited unexpectedly\n", true},
      {1, "server exited\n", true},
      // A target looked up on a server with no sessions left.
      {1, "no current target\n", true},
      {1, "unknown command: list-sesions\n", false},
      {1, "", false},
      // A successful run is never a missing target, whatever it printed.
      {0, "can't find session: =codex-a\n", false},
  };
  for (const Case& c : cases) {
    ProcessOutput out;
    out.exit_code = c.exit_code;
    out.err = c.err;
    EXPECT_EQ(Tmux::missing_target(out), c.missing) << c.exit_code << " " << c.err;
  }
}

// The bridge's short commands (tmux, the agent probe) get exactly their
// three standard streams: none of the bridge's other descriptors, close-on-
// exec or not, and all three even when the bridge itself was started with
// its own closed, so that the pipes it makes for the child are numbered 0,
// 1 and 2.
TEST(BridgeProcess, ChildGetsExactlyItsStandardStreams) {
  const int leaky = ::open("/dev/null", O_RDONLY);  // no close-on-exec
  ASSERT_GE(leaky, 0);
  auto listed = run_process({"ls", "/proc/self/fd"}, ProcessOptions{});
  ::close(leaky);
  ASSERT_TRUE(listed) << listed.error().display();
  // ls lists its own descriptors, including the one it reads the directory with.
  EXPECT_EQ(listed->out, "0\n1\n2\n3\n");

  int saved[3];
  for (int fd = 0; fd < 3; ++fd) ASSERT_GE(saved[fd] = ::fcntl(fd, F_DUPFD_CLOEXEC, 10), 10);
  for (int fd = 0; fd < 3; ++fd) ::close(fd);
  ProcessOptions with_input;
  with_input.input = "in\n";
  with_input.has_input = true;
  auto echoed = run_process({"sh", "-c", "read x; echo \"$x\"; echo err >&2"}, with_input);
  for (int fd = 0; fd < 3; ++fd) {
    ::dup2(saved[fd], fd);
    ::close(saved[fd]);
  }
  ASSERT_TRUE(echoed) << echoed.error().display();
  EXPECT_EQ(echoed->out, "in\n");
  EXPECT_EQ(echoed->err, "err\n");
  EXPECT_EQ(echoed->exit_code, 0);
}

TEST(BridgeChecks, AgentCommandLines) {
  struct Case {
    AgentProvider provider;
    std::optional<std::string> resume;
    CodexPermissionMode mode;
    std::vector<std::string> argv;  // empty: refused
  };
  using P = AgentProvider;
  const auto inherit = CodexPermissionMode::Inherit;
  const auto full = CodexPermissionMode::FullAccess;
  const std::vector<Case> cases = {
      {P::Codex, std::nullopt, inherit, {"codex"}},
      {P::Codex, "codex resume --last", full,
       {"codex", "--sandbox", "danger-full-access", "--ask-for-approval", "never", "resume", "--last"}},
      {P::Codex, " codex resume 0199a1b2-c3d4\n", inherit, {"codex", "resume", "0199a1b2-c3d4"}},
      {P::Codex, "codex resume --list", inherit, {}},
      {P::Codex, "codex resume a b", inherit, {}},
      {P::Claude, "claude -c", inherit, {"claude", "--continue"}},
      {P::Claude, "claude -R", inherit, {}},
      {P::Claude, "claude --RESUME abc", inherit, {"claude", "--resume", "abc"}},
      {P::Kimi, "kimi -s abc", inherit, {"kimi", "--session", "abc"}},
      {P::Kimi, "kimi -c abc", inherit, {}},
      {P::Qwen, "qwen -r", inherit, {}},
      {P::Qwen, "qwen --continue", inherit, {"qwen", "--continue"}},
      {P::Qwen, "claude --resume", inherit, {}},
      {P::Claude, std::nullopt, full, {}},
      {P::Codex, "codex\nresume", inherit, {}},
  };
  for (const Case& c : cases) {
    TaskSpec spec{"s", c.provider, "p", "/w", c.resume, c.mode};
    auto r = agent_command_line(spec);
    if (c.argv.empty()) {
      EXPECT_FALSE(r.ok()) << c.resume.value_or("<none>");
    } else {
      ASSERT_TRUE(r.ok()) << c.resume.value_or("<none>");
      EXPECT_EQ(*r, c.argv);
    }
  }
}

TEST(BridgeChecks, KeyNames) {
  EXPECT_EQ(tmux_key_name("page_up"), "PPage");
  EXPECT_EQ(tmux_key_name("ctrl_l"), "C-l");
  EXPECT_EQ(tmux_key_name("Enter"), "");
  EXPECT_EQ(tmux_key_name("ctrl-c"), "");
}

// The bytes of a pipe arrive in arbitrary pieces: lines are whole however
// they are cut, and an over-long line is dropped once, with nothing of it
// held beyond the limit, before the next line is read.
TEST(BridgeRequestLines, CutsLinesAcrossPiecesAndDropsOverLongOnes) {
  std::vector<std::string> lines;
  int over_long = 0;
  RequestLines reader([&](std::string_view l) { lines.emplace_back(l); }, [&] { ++over_long; });
  reader.feed("{\"a\"");
  reader.feed(":1}\r\n\n  \t\r\n{\"b\":2}\n{\"c\"");
  EXPECT_EQ(lines, (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}"}));

  lines.clear();
  const std::string piece(65536, 'x');
  for (std::size_t sent = 0; sent <= wsl_bridge::kBridgeMaxLineBytes; sent += piece.size()) reader.feed(piece);
  reader.feed("tail of the long line\nnext\n");
  EXPECT_EQ(over_long, 1);
  EXPECT_EQ(lines, std::vector<std::string>{"next"});
}

// Jobs handed over at once each get a thread (a request never waits behind
// another); a thread that finished is reused; an idle one ends.
TEST(BridgeWorkerPool, RunsJobsSideBySideReusesThreadsAndLetsIdleOnesGo) {
  using namespace std::chrono_literals;
  WorkerPool pool(200ms);
  // Two jobs that each wait for the other finish only when they run at once.
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  int finished = 0;
  std::set<std::thread::id> ids;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(pool.run([&] {
      std::unique_lock lock(mu);
      ids.insert(std::this_thread::get_id());
      ++arrived;
      cv.notify_all();
      cv.wait_for(lock, 10s, [&] { return arrived == 2; });
      ++finished;
      cv.notify_all();
    }));
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return finished == 2; }));
    EXPECT_EQ(ids.size(), 2u);
  }
  auto wait_until = [](auto done) {
    for (auto end = std::chrono::steady_clock::now() + 10s; !done() && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(1ms);
    }
    return done();
  };
  ASSERT_TRUE(wait_until([&] { return pool.idle_threads() == 2; }));
  std::thread::id reused;
  bool ran = false;
  ASSERT_TRUE(pool.run([&] {
    std::lock_guard lock(mu);
    reused = std::this_thread::get_id();
    ran = true;
    cv.notify_all();
  }));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return ran; }));
    EXPECT_TRUE(ids.contains(reused));
  }
  EXPECT_EQ(pool.threads(), 2u);
  EXPECT_TRUE(wait_until([&] { return pool.threads() == 0; }));
}

// What a thread does as it exits (its thread_local objects, the libraries'
// per-thread clean-up) is over once the pool is gone, whether the thread was
// waiting for work or had already ended on its own: a process that exits
// right after the pool must not cut it short.
TEST(BridgeWorkerPool, IsGoneOnlyOnceEveryThreadHasExited) {
  using namespace std::chrono_literals;
  static std::atomic<int> exited{0};
  struct SlowExit {
    SlowExit() = default;
    SlowExit(const SlowExit&) = delete;
    SlowExit& operator=(const SlowExit&) = delete;
    ~SlowExit() {
      std::this_thread::sleep_for(100ms);
      exited.fetch_add(1);
    }
  };
  for (const bool ends_on_its_own : {false, true}) {
    SCOPED_TRACE(ends_on_its_own ? "a thread that ended on its own" : "a thread waiting for work");
    exited = 0;
    {
      WorkerPool pool(ends_on_its_own ? 20ms : 10s);
      std::atomic<bool> ran{false};
      ASSERT_TRUE(pool.run([&] {
        thread_local SlowExit exit_work;
        (void)&exit_work;
        ran = true;
      }));
      const auto end = std::chrono::steady_clock::now() + 10s;
      auto settled = [&] { return ran.load() && (ends_on_its_own ? pool.threads() == 0 : pool.idle_threads() == 1); };
      while (!settled() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
      ASSERT_TRUE(settled());
      EXPECT_EQ(exited.load(), 0);
    }
    EXPECT_EQ(exited.load(), 1);
  }
}

}  // namespace
}  // namespace dz::bridge
