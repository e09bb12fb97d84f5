// The self-test's task capability, manual resume and Codex history probes,
// called one by one against a running `diverez serve` (no token, the hold
// proxy in front of the real bridge, a private tmux server, the fakes on
// PATH) on a phone admitted as the self-test admits its own.
//
// What the two switches of these probes hold, and how a run sets it (each
// hold longer than the probe's 800 ms windows and shorter than its 3 s
// silence limit):
//   --process-tree-liveness-probe  the bridge command "managed_process_tree",
//                                  held by the proxy: --hold 'managed_process_tree=1500';
//                                  logged "held managed_process_tree 1500 ms"
//   --history-liveness-probe       the fixture server's "thread/list" of the
//                                  history listing (the phone's limit 10; a
//                                  task's own thread lookup asks for 16 and
//                                  passes) and its "thread/read":
//                                  $HOME/fake/thread_list.hold-ms = '1500 "limit":10'
//                                  $HOME/fake/thread_read.hold-ms = '1500'
//                                  (hold_app_server_method(home, "thread_list", 1500,
//                                  "\"limit\":10") and (home, "thread_read", 1500));
//                                  logged in $HOME/fake/holds.log as
//                                  "held thread/list 1500ms", "held thread/read 1500ms"
// A conversation page of a task lists (unheld) and then reads (held), so it
// takes one hold, not two: two in a row would reach the silence limit.
#include <gtest/gtest.h>

#include <string>

#include "e2ee_probe/probe_capabilities.h"
#include "e2ee_probe/probe_history.h"
#include "e2ee_probe/selftest_world.h"

namespace dz {
namespace {

using test::SelfTestWorld;
using Void = Result<void, AnyError>;

constexpr const char* kProcessTreeHold = "managed_process_tree=1500";

std::string text_of(const Void& r) { return r ? std::string("success") : r.error().display(); }

int count(const std::string& text, const std::string& line) {
  int n = 0;
  for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
  return n;
}

// An approved phone and, with `with_task`, a running Codex task in the
// terminal project; then `probes` on that phone.
template <class F>
void with_phone(SelfTestWorld& world, bool with_task, F probes) {
  const SocketAddress address = world.socket_address();
  auto run = [&]() -> Task<void> {
    auto phone = co_await test::approved_probe_phone(address);
    if (!phone) {
      ADD_FAILURE() << phone.error().display();
      co_return;
    }
    std::string task_id;
    if (with_task) {
      auto task = co_await test::running_codex_task(*phone, world.project());
      if (!task) {
        ADD_FAILURE() << task.error().display();
        co_return;
      }
      task_id = *task;
    }
    co_await probes(*phone, task_id);
  };
  world.phone(run());
}

TEST(TaskProbesE2e, CapabilitiesProcessTreeAndConversationPagesPassPlainAndWhileHeld) {
  SelfTestWorld world({kProcessTreeHold});
  ASSERT_TRUE(world.ready());
  with_phone(world, true, [&](probe::ProbeSession& phone, const std::string& task_id) -> Task<void> {
    Void plain = co_await probe::probe_task_capabilities(phone, task_id, false, false);
    EXPECT_TRUE(plain.ok()) << text_of(plain);
    // Both windows: a heartbeat is answered while the process tree and
    // the conversation are held back.
    world.hold_app_server("thread_read", 1500);
    Void held = co_await probe::probe_task_capabilities(phone, task_id, true, true);
    EXPECT_TRUE(held.ok()) << text_of(held);
  });
  const std::string bridge_log = test::read_file(world.bridge_hold_log());
  EXPECT_EQ(count(bridge_log, "held managed_process_tree 1500 ms\n"), 2) << bridge_log;
  // Each page read once while held: the newest and the older page.
  const std::string app_server_log = test::read_file(world.app_server_hold_log());
  EXPECT_EQ(count(app_server_log, "held thread/read 1500ms\n"), 2) << app_server_log;
}

TEST(TaskProbesE2e, ManualResumeOfEachAgentAndCodexHistoryResumePassPlainAndWhileHeld) {
  SelfTestWorld world;
  ASSERT_TRUE(world.ready());
  with_phone(world, false, [&](probe::ProbeSession& phone, const std::string&) -> Task<void> {
    // A relative project fails the manual resume before anything is sent;
    // the history probe needs only UTF-8, and finds no thread there.
    const std::filesystem::path relative = "project";
    Void r = co_await probe::probe_manual_resume(relative, phone);
    EXPECT_EQ(text_of(r), "resume test project must be an absolute UTF-8 Linux path");
    r = co_await probe::probe_codex_history(relative, phone, false);
    EXPECT_EQ(text_of(r), "encrypted Codex history did not contain the fixture thread");

    const std::filesystem::path project = world.project();
    r = co_await probe::probe_manual_resume(project, phone);
    EXPECT_TRUE(r.ok()) << text_of(r);
    r = co_await probe::probe_codex_history(project, phone, false);
    EXPECT_TRUE(r.ok()) << text_of(r);
    world.hold_app_server("thread_list", 1500, "\"limit\":10");
    r = co_await probe::probe_codex_history(project, phone, true);
    EXPECT_TRUE(r.ok()) << text_of(r);
  });
  EXPECT_EQ(test::read_file(world.app_server_hold_log()), "held thread/list 1500ms\n");
}

// A hold that outlasts the 3 s silence limit breaks the run even though the
// heartbeat is answered at once: the CI holds must stay below it.
TEST(TaskProbesE2e, AProcessTreeHeldPastTheSilenceLimitFailsTheProbe) {
  SelfTestWorld world({"managed_process_tree=3500"});
  ASSERT_TRUE(world.ready());
  with_phone(world, true, [&](probe::ProbeSession& phone, const std::string& task_id) -> Task<void> {
    Void r = co_await probe::probe_task_capabilities(phone, task_id, false, true);
    EXPECT_EQ(text_of(r), "websocket response timed out");
  });
}

}  // namespace
}  // namespace dz
