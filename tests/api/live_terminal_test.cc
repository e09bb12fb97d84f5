// GET "/api/live" over loopback with the hub fed directly: the frames, the
// replay rules of "after", the keep-alive, and the eight client slots.
#include "api/live_terminal.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/api_test_world.h"
#include "api/sse_test_client.h"

namespace dz::api {
namespace {

using namespace std::chrono_literals;
using test::stored_task;

const std::string kReady = R"(event: stream.ready
data: {"session":"codex-app","mode":"event-replay","retryMs":1200})";

struct LiveFixture {
  LiveFixture() { world.put_task(stored_task("t1", "codex-app", TaskStatus::Running, 10)); }
  live::LiveHub& hub() { return *world.state.live; }
  std::unique_ptr<test::SseClient> viewer(const std::string& query = "") {
    return std::make_unique<test::SseClient>(world.port(), "/api/live" + query);
  }
  // Waits (bounded) until the session has `n` viewers.
  bool clients_become(std::uint32_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (hub().live_client_count("codex-app") != n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  test::ApiWorld world;
};

TEST(LiveStream, ReadyThenSnapshotThenPatches) {
  LiveFixture f;
  (void)f.hub().update_live_screen("codex-app", "hello", true);
  auto v = f.viewer();
  ASSERT_EQ(v->status(), 200u);
  EXPECT_EQ(v->header("content-type"), "text/event-stream");
  EXPECT_EQ(v->header("cache-control"), "no-cache");
  EXPECT_EQ(v->next_frame(), kReady);
  EXPECT_EQ(v->next_frame(),
            "id: 1\nevent: screen.snapshot\n"
            R"(data: {"cursor":1,"revision":1,"running":true,"screen":"hello","session":"codex-app"})");
  (void)f.hub().update_live_screen("codex-app", "help!", true);
  auto patch = v->next_frame();
  ASSERT_TRUE(patch);
  EXPECT_EQ(patch->rfind("id: 2\nevent: screen.patch\ndata: {", 0), 0u) << *patch;
  EXPECT_EQ(patch->find('\n', patch->find("data: ")), std::string::npos) << "data on one line: " << *patch;
}

// "after" = the last id gives only new events; no cursor, or one that is
// not a number, gives a fresh snapshot.
TEST(LiveStream, AfterDecidesTheReplay) {
  LiveFixture f;
  (void)f.hub().update_live_screen("codex-app", "one", true);
  (void)f.hub().update_live_screen("codex-app", "two", true);  // cursor 2
  {
    auto v = f.viewer("?after=2");
    EXPECT_EQ(v->next_frame(), kReady);
    ASSERT_TRUE(f.clients_become(1));
    (void)f.hub().publish_live_interaction("codex-app", "interaction.key",
                                           json::Value::object({{"key", json::Value::string("C-l")}}));
    EXPECT_EQ(v->next_frame(),
              "id: 3\nevent: interaction.key\n" R"(data: {"key":"C-l","session":"codex-app"})");
  }
  {
    auto v = f.viewer("?after=%2B1&session=codex-app");  // "+1": replay from the ring
    EXPECT_EQ(v->next_frame(), kReady);
    auto next = v->next_frame();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->rfind("id: 2\nevent: screen.patch", 0), 0u) << *next;
  }
  // "+1" is form-decoded to " 1", which is no cursor.
  for (const char* after : {"abc", "-1", "", "18446744073709551616", "+1"}) {
    auto v = f.viewer(std::string("?after=") + after);
    EXPECT_EQ(v->next_frame(), kReady) << after;
    auto next = v->next_frame();
    ASSERT_TRUE(next) << after;
    EXPECT_EQ(next->rfind("id: 3\nevent: screen.snapshot", 0), 0u) << after << ": " << *next;
  }
}

TEST(LiveStream, RefusalsBeforeTheStream) {
  test::ApiWorld empty;
  test::SseClient none(empty.port(), "/api/live");
  EXPECT_EQ(none.status(), 404u);
  EXPECT_EQ(none.body(), R"({"error":"task_not_found","message":"当前没有可控制的任务。","ok":false})");

  LiveFixture f;
  test::SseClient reserved(f.world.port(), "/api/live?session=tavrin-server");
  EXPECT_EQ(reserved.status(), 403u);
  EXPECT_EQ(reserved.body(), R"({"error":"unmanaged_session","message":)"
                             R"("the Tavrin service session cannot be controlled as a user task","ok":false})");
  test::SseClient ghost(f.world.port(), "/api/live?session=codex-ghost&unknown=1");
  EXPECT_EQ(ghost.status(), 403u);
  EXPECT_EQ(ghost.body(),
            R"({"error":"unmanaged_session","message":"会话 codex-ghost 没有登记为 Tavrin 任务。","ok":false})");
  test::SseClient twice(f.world.port(), "/api/live?session=codex-app&session=codex-app");
  EXPECT_EQ(twice.status(), 400u);
}

// A task store that cannot list its tasks, with the error of the test's choice.
class UnreadableTasks final : public test::ForwardingTaskStore {
 public:
  UnreadableTasks(std::shared_ptr<TaskStore> inner, TaskError error)
      : ForwardingTaskStore(std::move(inner)), error_(std::move(error)) {}
  Task<Result<std::vector<ManagedTask>, TaskError>> list_tasks() override { co_return fail(error_); }

 private:
  TaskError error_;
};

// The rest of the refusals before the stream: the task list's own table,
// a session name the rule refuses, and a daemon whose hub is unusable.
TEST(LiveStream, TaskListFailuresAndAnUnusableHub) {
  struct Case {
    TaskError error;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {TaskError::not_found(), 404, test::envelope("task_not_found", "task not found")},
      {TaskError::duplicate_session(), 500,
       test::envelope("task_state_failed", "a task with this session name already exists")},
      {TaskError::runtime("tmux gone"), 500, test::envelope("task_state_failed", "task runtime failed: tmux gone")},
      {TaskError::persistence("disk full"), 500,
       test::envelope("task_persistence_failed", "task persistence failed: disk full")},
  };
  for (const Case& c : cases) {
    test::ApiWorldOptions options;
    options.wrap_tasks = [&c](std::shared_ptr<TaskStore> inner) -> std::shared_ptr<TaskStore> {
      return std::make_shared<UnreadableTasks>(std::move(inner), c.error);
    };
    test::ApiWorld world(std::move(options));
    test::SseClient refused(world.port(), "/api/live?session=codex-app");
    EXPECT_EQ(refused.status(), c.status) << c.body;
    EXPECT_EQ(refused.body(), c.body);
  }

  LiveFixture f;
  test::SseClient blank(f.world.port(), "/api/live?session=codex%20app");
  EXPECT_EQ(blank.status(), 403u);
  EXPECT_EQ(blank.body(), test::envelope("unmanaged_session", "invalid task session name"));

  test::ApiWorldOptions no_hub;
  no_hub.live_hub = false;
  test::ApiWorld unusable(std::move(no_hub));
  unusable.put_task(stored_task("t1", "codex-app", TaskStatus::Running, 10));
  test::SseClient failed(unusable.port(), "/api/live");
  EXPECT_EQ(failed.status(), 500u);
  EXPECT_EQ(failed.body(), test::envelope("live_state_failed", "实时终端状态暂时不可用。"));
}

// Without "session" a running task wins over more recently updated
// finished ones.
TEST(LiveStream, DefaultTaskIsTheRunningOne) {
  LiveFixture f;
  f.world.put_task(stored_task("t2", "codex-done", TaskStatus::Stopped, 99));
  auto v = f.viewer();
  EXPECT_EQ(v->next_frame(), kReady);
}

// Eight viewers fill a session; the ninth is refused. A viewer that goes
// away frees its slot at once, while the stream is idle and nothing is
// being written to it.
TEST(LiveStream, EightViewersAndASlotFreedWhenOneLeaves) {
  LiveFixture f;
  std::vector<std::unique_ptr<test::SseClient>> viewers;
  for (int i = 0; i < 8; ++i) {
    viewers.push_back(f.viewer());
    ASSERT_EQ(viewers.back()->next_frame(), kReady) << i;
  }
  test::SseClient ninth(f.world.port(), "/api/live");
  EXPECT_EQ(ninth.status(), 429u);
  EXPECT_EQ(ninth.body(), R"({"error":"too_many_live_clients","message":)"
                          R"("too many live clients are already connected to this session","ok":false})");
  // A refused viewer held no slot.
  EXPECT_EQ(f.hub().live_client_count("codex-app"), 8u);

  viewers[3]->close();
  // The next keep-alive write is 15 s away; the slot must come back long
  // before that.
  ASSERT_TRUE(f.clients_become(7));
  auto replacement = f.viewer();
  EXPECT_EQ(replacement->status(), 200u);
  EXPECT_EQ(replacement->next_frame(), kReady);
}

// The most a TCP send buffer may grow to on this machine (the third field
// of tcp_wmem), 4 MiB when unreadable.
std::size_t largest_send_buffer() {
  std::ifstream in("/proc/sys/net/ipv4/tcp_wmem");
  std::size_t least = 0, initial = 0, most = 0;
  if (in >> least >> initial >> most) return most;
  return 4u << 20;
}

// A viewer that stops reading while more than 512 events pass is told it
// lagged, and its stream ends and frees its slot.
TEST(LiveStream, AViewerThatFallsBehindIsClosed) {
  LiveFixture f;
  // A fixed 64 KiB receive buffer: with the daemon's send buffer, the kernel
  // then holds a bounded amount for the sleeping viewer.
  auto v = std::make_unique<test::SseClient>(f.world.port(), "/api/live?after=0",
                                             std::vector<std::pair<std::string, std::string>>{}, 64 * 1024);
  ASSERT_EQ(v->next_frame(), kReady);
  ASSERT_TRUE(f.clients_become(1));
  // First more 96 KiB frames than both buffers can hold, so the stream's
  // writer is surely blocked in a write, then 600 small events the ring of
  // 512 cannot keep for it. The viewer must start reading within the
  // stream's 10 s write deadline of that blocked write, so the work
  // published after it is kept small: at most the big frames' bytes.
  const json::Value big = json::Value::string(std::string(96 * 1024, 'x'));
  const std::size_t big_frames = (largest_send_buffer() + 2 * 64 * 1024) / (96 * 1024) + 4;
  for (std::size_t i = 0; i < big_frames; ++i) {
    (void)f.hub().publish_live_interaction("codex-app", "interaction.input", json::Value::object({{"text", big}}));
  }
  for (int i = 0; i < 600; ++i) {
    (void)f.hub().publish_live_interaction("codex-app", "interaction.key",
                                           json::Value::object({{"key", json::Value::string("C-l")}}));
  }
  std::string last;
  std::size_t events = 0;
  while (auto frame = v->next_frame()) {
    if (frame->rfind("id: ", 0) == 0) {
      ++events;
    } else {
      last = *frame;
    }
  }
  EXPECT_TRUE(v->ended());
  EXPECT_LT(events, big_frames + 600);
  EXPECT_EQ(last, "event: stream.closed\ndata: {\"session\":\"codex-app\",\"reason\":\"replay_lagged\"}");
  EXPECT_TRUE(f.clients_become(0));
}

// The one slow test: an idle stream writes its keep-alive comment after
// 15 s of silence, and nothing else.
TEST(LiveStream, KeepAliveAfterFifteenSecondsOfSilence) {
  LiveFixture f;
  (void)f.hub().update_live_screen("codex-app", "idle", true);
  auto v = f.viewer("?after=1");
  ASSERT_EQ(v->next_frame(), kReady);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(v->next_frame(20s), ": keepalive");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 14s);
}

TEST(LiveStream, CursorText) {
  EXPECT_EQ(parse_live_cursor("0"), 0u);
  EXPECT_EQ(parse_live_cursor("+42"), 42u);
  EXPECT_EQ(parse_live_cursor("18446744073709551615"), UINT64_MAX);
  for (const char* bad : {"", "+", "-1", "1a", " 1", "18446744073709551616", "0x10", "++1"}) {
    EXPECT_EQ(parse_live_cursor(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace dz::api
