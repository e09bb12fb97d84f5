// The end-to-end self-test's environment on its own: the fake agents, the
// history fixture server and the hold proxy in front of the real bridge.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "e2ee_probe/selftest_agents.h"
#include "test_support/subprocess.h"
#include "test_support/test_support.h"

namespace dz::test {
namespace {

class SelfTestEnv : public ::testing::Test {
 protected:
  void SetUp() override { install_selftest_agents(bin(), dir_.path(), project()); }
  std::filesystem::path bin() const { return dir_.path() / "bin"; }
  std::string project() const { return (dir_.path() / "project \"quoted\"").string(); }

  // Runs a bash command line in this environment (HOME, fakes on PATH).
  RunResult sh(const std::string& script) const {
    RunOptions o;
    o.set_env = {"HOME=" + dir_.path().string(), "PATH=" + bin().string() + ":/usr/bin:/bin"};
    o.timeout = std::chrono::milliseconds(20'000);
    return run_process("/bin/bash", {"-c", script}, o);
  }

  ScopedTempDir dir_;
};

// The fixture line the self-test uploads, `n` times.
std::string fixture(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "Tavrin encrypted attachment fixture\n";
  return s;
}

TEST_F(SelfTestEnv, FakeCodexEchoesAndConfirmsOnlyTheUploadedAttachment) {
  write_file(dir_.path() / "good.txt", fixture(20000));
  write_file(dir_.path() / "short.txt", fixture(19999));
  write_file(dir_.path() / "one.txt", fixture(1));
  const std::string d = dir_.path().string();
  const std::string input = "tavrin-e2ee-terminal\ntavrin-history-liveness\n- \"fixture.txt\"：" + d +
                            "/short.txt\n- \"fixture.txt\"：" + d + "/missing.txt\n";
  RunResult r = sh("printf '%s' '" + input + "' | codex resume thr-1 --sandbox danger-full-access --ask-for-approval never");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("TAVRIN_FAKE_CODEX_READY"), std::string::npos);
  EXPECT_NE(r.out.find("TAVRIN_FAKE_CODEX_ECHO:tavrin-e2ee-terminal\n"), std::string::npos);
  EXPECT_NE(r.out.find("TAVRIN_FAKE_CODEX_ECHO:tavrin-history-liveness\nTAVRIN_FAKE_HISTORY_LIVE\n"),
            std::string::npos);
  EXPECT_EQ(r.out.find("TAVRIN_FAKE_ATTACHMENT_OK"), std::string::npos) << r.out;

  const std::string good = "- \"fixture.txt\"：" + d + "/good.txt\n- 图片 \"prompt-commit.txt\"：" + d + "/one.txt\n";
  r = sh("printf '%s' '" + good + "' | codex");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("good.txt\nTAVRIN_FAKE_ATTACHMENT_OK\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("one.txt\nTAVRIN_FAKE_ATTACHMENT_OK\n"), std::string::npos) << r.out;

  // Told to skip its check, it never confirms but keeps working: the
  // self-test must notice.
  write_file(dir_.path() / ".fake-codex-skip-attachment-check", "");
  // Its input stays open until the second "working" line came: how soon
  // that is depends on how busy the machine is.
  r = sh("coproc agent { codex; }\n"
         "printf '%s' '" + good + "' >&\"${agent[1]}\"\n"
         "while IFS= read -r -t 20 line <&\"${agent[0]}\"; do\n"
         "  echo \"$line\"\n"
         "  [ \"$line\" = 'TAVRIN_FAKE_CODEX_WORKING 2' ] && break\n"
         "done\n"
         "input=${agent[1]}; exec {input}>&-\n"
         "wait\n");
  EXPECT_EQ(r.out.find("TAVRIN_FAKE_ATTACHMENT_OK"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("TAVRIN_FAKE_CODEX_WORKING 2\n"), std::string::npos) << r.out;

  r = sh("codex --unknown-flag resume </dev/null");
  EXPECT_EQ(r.status, 2);
}

TEST_F(SelfTestEnv, FakeCodexKeepsAChildProcess) {
  // Looked for until it shows (at most 10 s): on a busy machine the fake
  // may take a while to start it. Its input stays open until then.
  RunResult r = sh("coproc agent { exec codex; }\n"
                   "for i in $(seq 200); do\n"
                   "  pgrep -P $agent_PID -f 'sleep 100000' >/dev/null && { echo child; break; }\n"
                   "  sleep 0.05\n"
                   "done\n"
                   "input=${agent[1]}; exec {input}>&-\n"
                   "wait\n");
  EXPECT_NE(r.out.find("child"), std::string::npos) << r.out << r.err;
}

TEST_F(SelfTestEnv, OtherFakeAgentsTakeTheirResumeOptions) {
  for (const std::string cmd : {"claude --continue", "kimi --session s1", "qwen --continue"}) {
    RunResult r = sh("echo hi | " + cmd);
    EXPECT_EQ(r.status, 0) << cmd;
    EXPECT_NE(r.out.find("ready\n"), std::string::npos) << cmd;
    EXPECT_NE(r.out.find("got:hi"), std::string::npos) << cmd;
  }
}

TEST_F(SelfTestEnv, HistoryFixtureServerHoldsAndNamesTheProjectThread) {
  hold_app_server_method(dir_.path(), "thread_list", 150);
  RunResult r = sh(R"(printf '{"id":7,"method":"thread/list","params":{}}\n' | codex app-server)");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"id\":7"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"thread-e2ee-history\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(json_quoted(project())), std::string::npos) << r.out;
  EXPECT_EQ(read_file(dir_.path() / "fake/holds.log"), "held thread/list 150ms\n");
  // The thread was made "now", so a task started now claims it.
  const auto at = r.out.find("\"createdAt\":");
  ASSERT_NE(at, std::string::npos) << r.out;
  const long long created = std::atoll(r.out.c_str() + at + 12);
  EXPECT_LE(std::abs(created - static_cast<long long>(std::time(nullptr))), 5) << r.out;
}

TEST_F(SelfTestEnv, HistoryFixtureServerHoldsOnlyRequestsHoldingItsText) {
  // The phone's listing asks for 10 threads; a task's own lookup for 16.
  hold_app_server_method(dir_.path(), "thread_list", 150, "\"limit\":10");
  RunResult r = sh(R"(printf '%s\n' '{"id":1,"method":"thread/list","params":{"limit":16}}' )"
                   R"('{"id":2,"method":"thread/list","params":{"limit":10}}' | codex app-server)");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"id\":2"), std::string::npos) << r.out;
  EXPECT_EQ(read_file(dir_.path() / "fake/holds.log"), "held thread/list 150ms\n");
}

TEST_F(SelfTestEnv, HoldBridgeHoldsOnlyTheChosenRepliesAndLogsEachHold) {
  const std::string log = (dir_.path() / "holds.log").string();
  const std::string bridge = (bin_dir() / "tavrin-wsl-bridge").string();
  const std::string hold = (bin_dir() / "hold-bridge").string();
  const std::string requests =
      R"({"protocol":"tavrin-wsl-bridge/1","id":"a","command":{"type":"ping"}}\n)"
      R"({"protocol":"tavrin-wsl-bridge/1","id":"b","command":{"type":"capabilities"}}\n)"
      R"({"protocol":"tavrin-wsl-bridge/1","id":"00000000-0000-4000-8000-00000000000c",)"
      R"("command":{"type":"list_sessions"}}\n)";
  // The input stays open until the held reply can have passed.
  RunResult r = sh("{ printf '" + requests + "'; sleep 1; } | " + hold + " --log " + log +
                   " --hold ping=300 --hold capabilities:no-such-text=300 -- " + bridge + " serve-stdio");
  ASSERT_EQ(r.status, 0) << r.err;
  const auto a = r.out.find("\"id\":\"a\"");
  const auto b = r.out.find("\"id\":\"b\"");
  ASSERT_NE(a, std::string::npos) << r.out;
  ASSERT_NE(b, std::string::npos) << r.out;
  EXPECT_LT(b, a) << "the held ping reply must come after the capabilities reply";
  EXPECT_NE(r.out.find("-00000000000c"), std::string::npos) << r.out;  // no rule names it: it passes
  EXPECT_EQ(read_file(log), "held ping 300 ms\n");
}

}  // namespace
}  // namespace dz::test
