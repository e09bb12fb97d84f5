// The terminal routes without a task bridge: session resolution and every
// check a request passes before anything is sent. A request that passes
// all of them reaches the missing bridge and gets its 503, which is how
// these tests see that the checks let it through.
#include "api/terminal_api.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/api_test_world.h"
#include "api/task_api.h"
#include "api/terminal_input.h"
#include "api/terminal_session.h"
#include "api/terminal_session_control.h"
#include "api/terminal_view.h"
#include "events/event_bus.h"

namespace dz::api {
namespace {

using namespace std::chrono_literals;
using test::envelope;
using test::json_headers;
using test::stored_task;

const std::string kNoBridge = envelope("wsl_bridge_unavailable", "本机任务运行时尚未启动，无法控制终端。");

struct TerminalFixture {
  test::ApiWorld world;
  std::unique_ptr<test::HttpClient> client = world.client();

  test::HttpReply get(const std::string& target) { return client->request("GET", target); }
  test::HttpReply post(const std::string& path, const std::string& body) {
    return client->request("POST", path, json_headers(), body);
  }
};

// Every refusal of session resolution, on each route that names a session
// in its query or its body.
TEST(TerminalResolution, EveryRefusalOnEveryRoute) {
  TerminalFixture f;
  const auto no_task = envelope("task_not_found", "当前没有可控制的任务。");
  EXPECT_EQ(f.get("/api/status").body, no_task);
  EXPECT_EQ(f.post("/api/input", "{}").body, no_task);
  f.world.put_task(stored_task("t1", "codex-app", TaskStatus::Running, 10));

  struct Case {
    std::string query;  // percent-encoded
    std::string json;   // the same name as a JSON string
    std::string body;
  };
  const Case cases[] = {
      // A blank or a semicolon breaks the session name rule.
      {"codex%20app", "codex app", envelope("unmanaged_session", "invalid task session name")},
      {"codex%3Bapp", "codex;app", envelope("unmanaged_session", "invalid task session name")},
      {"", "", envelope("unmanaged_session", "invalid task session name")},
      // The product's own service sessions.
      {"tavrin-server", "tavrin-server",
       envelope("unmanaged_session", "the Tavrin service session cannot be controlled as a user task")},
      // Well-formed, but no task has it.
      {"codex-ghost", "codex-ghost", envelope("unmanaged_session", "会话 codex-ghost 没有登记为 Tavrin 任务。")},
  };
  for (const Case& c : cases) {
    for (const char* route : {"/api/status", "/api/task-status", "/api/screen"}) {
      auto r = f.get(std::string(route) + "?session=" + c.query);
      EXPECT_EQ(r.status, 403u) << route << " " << c.query;
      EXPECT_EQ(r.body, c.body) << route << " " << c.query;
    }
    const std::string body = R"({"session":")" + c.json + R"("})";
    for (const char* route : {"/api/input", "/api/key", "/api/resize", "/api/detach", "/api/kill"}) {
      auto r = f.post(route, body);
      EXPECT_EQ(r.status, 403u) << route << " " << c.json;
      EXPECT_EQ(r.body, c.body) << route << " " << c.json;
    }
  }
  // A key given twice is the framework's plain-text refusal.
  auto twice = f.get("/api/screen?session=codex-app&session=codex-app");
  EXPECT_EQ(twice.status, 400u);
  EXPECT_EQ(twice.body.rfind("Failed to deserialize query string", 0), 0u) << twice.body;
}

// The choice itself, on lists in store order (most recently updated first).
TEST(TerminalResolution, ChoosesTheLiveTaskThenTheNewest) {
  auto chosen = [](std::vector<ManagedTask> tasks, std::optional<std::string> session) -> std::string {
    auto r = choose_managed_task(std::move(tasks), session);
    return r ? r->id : std::string(r.error().code);
  };
  const ManagedTask stopped_late = stored_task("late", "codex-a", TaskStatus::Stopped, 30);
  const ManagedTask running = stored_task("run", "codex-b", TaskStatus::Running, 20);
  const ManagedTask failed = stored_task("old", "codex-a", TaskStatus::Failed, 10);
  EXPECT_EQ(chosen({stopped_late, running, failed}, std::nullopt), "run");
  EXPECT_EQ(chosen({stopped_late, failed}, std::nullopt), "late");
  EXPECT_EQ(chosen({}, std::nullopt), "task_not_found");
  // A finished task still resolves by name; of two with one name, the newer.
  EXPECT_EQ(chosen({stopped_late, running, failed}, "codex-a"), "late");
  EXPECT_EQ(chosen({running, failed}, "codex-a"), "old");
}

TEST(TerminalRoutes, WithoutABridgeEveryRouteAnswers503AfterResolving) {
  TerminalFixture f;
  f.world.put_task(stored_task("t1", "codex-app", TaskStatus::Stopped, 10));
  for (const char* route : {"/api/status", "/api/task-status", "/api/screen?lines=30", "/api/sessions"}) {
    auto r = f.get(route);
    EXPECT_EQ(r.status, 503u) << route;
    EXPECT_EQ(r.body, kNoBridge) << route;
  }
  for (const char* route : {"/api/input", "/api/key", "/api/resize", "/api/detach", "/api/kill"}) {
    const std::string body = std::string(route) == "/api/key" ? R"({"key":"Enter"})" : "{}";
    auto r = f.post(route, body);
    EXPECT_EQ(r.status, 503u) << route;
    EXPECT_EQ(r.body, kNoBridge) << route;
  }
}

// The checks of POST "/api/input", in their order; "reaches the bridge"
// means every check passed.
TEST(TerminalInput, ChecksInOrder) {
  TerminalFixture f;
  f.world.put_task(stored_task("t1", "codex-app", TaskStatus::Running, 10));
  const std::string ascii_8000(8000, 'a');
  std::string astral_4000;
  for (int i = 0; i < 4000; ++i) astral_4000 += "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
  const std::string too_large = envelope("too_large", "输入内容最多 8000 个字符。");
  const std::string bad_mode = envelope("invalid_input_mode", "不支持这个终端输入模式。");
  const std::string not_slash = envelope("unsupported_slash_command", "这个斜杠命令尚未适配手机操作。");
  const std::string attachments =
      envelope("attachments_not_available", "1.0 基础服务尚未开放附件传输，请只发送文字。");
  struct Case {
    std::string body;
    unsigned status;
    std::string answer;  // empty: only the status is checked
  };
  const Case cases[] = {
      {"{}", 503, kNoBridge},
      {R"({"text":")" + ascii_8000 + R"("})", 503, kNoBridge},
      {R"({"text":")" + ascii_8000 + R"(b"})", 413, too_large},
      {R"({"text":")" + astral_4000 + R"("})", 503, kNoBridge},
      {R"({"text":")" + astral_4000 + R"(x"})", 413, too_large},
      // Attachments are refused before the length; resolution comes first.
      {R"({"attachmentIds":[],"text":"hi"})", 503, kNoBridge},
      {R"({"attachmentIds":["a1"],"text":")" + ascii_8000 + R"(b"})", 400, attachments},
      {R"({"session":"codex-ghost","attachmentIds":["a1"]})", 403, ""},
      // Modes compare exactly.
      {R"({"inputMode":""})", 503, kNoBridge},
      {R"({"inputMode":null})", 503, kNoBridge},
      {R"({"inputMode":"bracketed-paste","text":"x"})", 503, kNoBridge},
      {R"({"inputMode":"Paced","text":"/status"})", 400, bad_mode},
      {R"({"inputMode":"bracketed_paste"})", 400, bad_mode},
      {R"({"inputMode":"BRACKETED-PASTE"})", 400, bad_mode},
      // "paced" only for a one-tap command of the task's own agent.
      {R"({"inputMode":"paced","text":"/status"})", 503, kNoBridge},
      {R"({"inputMode":"paced","text":"/status "})", 400, not_slash},
      {R"({"inputMode":"paced","text":"/status\n"})", 400, not_slash},
      {R"({"inputMode":"paced","text":"/compress"})", 400, not_slash},  // qwen's, not codex's
      {R"({"inputMode":"paced","text":"hello"})", 400, not_slash},
      // The framework's refusals never reach the checks.
      {R"({"submitDelayMs":-1})", 422, ""},
      {R"({"text":null})", 422, ""},
      {R"({"submit":null})", 422, ""},
      {R"({"attachmentIds":null})", 422, ""},
      {R"({"attachmentIds":"a1"})", 422,
       "Failed to deserialize the JSON body into the target type: invalid type: string, expected a sequence at "
       "line 1 column 18"},
      {R"({"text":"a","text":"b"})", 422, ""},
      {R"({"unknown":1,"submitDelayMs":null,"messageId":null})", 503, kNoBridge},
      {R"([null,"hi",true])", 503, kNoBridge},
  };
  for (const Case& c : cases) {
    auto r = f.post("/api/input", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 80);
    if (!c.answer.empty()) {
      EXPECT_EQ(r.body, c.answer) << c.body.substr(0, 80);
    }
  }
}

TEST(TerminalInput, KeyNamesAreTmuxStyleAndExact) {
  TerminalFixture f;
  f.world.put_task(stored_task("t1", "codex-app", TaskStatus::Running, 10));
  const std::string bad_key = envelope("bad_key", "不支持这个终端按键。");
  for (const char* key : {"Enter", "Escape", "Tab", "BSpace", "Delete", "Up", "Down", "Left", "Right", "PageUp",
                          "PageDown", "Home", "End", "C-c", "C-d", "C-z", "C-l"}) {
    auto r = f.post("/api/key", std::string(R"({"key":")") + key + R"("})");
    EXPECT_EQ(r.body, kNoBridge) << key;
  }
  for (const char* key : {"enter", "ENTER", "C-C", "ctrl_c", "Backspace", "", " Enter"}) {
    auto r = f.post("/api/key", std::string(R"({"key":")") + key + R"("})");
    EXPECT_EQ(r.status, 400u) << key;
    EXPECT_EQ(r.body, bad_key) << key;
  }
  EXPECT_EQ(f.post("/api/key", "{}").body, bad_key);
  // Resolution is answered before the key is looked at.
  EXPECT_EQ(f.post("/api/key", R"({"session":"codex-ghost","key":"nope"})").status, 403u);
}

TEST(TerminalControl, BodiesTheFrameworkRefuses) {
  TerminalFixture f;
  f.world.put_task(stored_task("t1", "codex-app", TaskStatus::Running, 10));
  EXPECT_EQ(f.post("/api/resize", R"({"cols":100.5})").status, 422u);
  EXPECT_EQ(f.post("/api/resize", R"({"cols":"100"})").status, 422u);
  EXPECT_EQ(f.post("/api/detach", "").status, 400u);
  EXPECT_EQ(f.client->request("POST", "/api/kill", {}, "{}").status, 415u);
  // The array form of a resize needs all three values.
  EXPECT_EQ(f.post("/api/resize", "[null,100]").status, 422u);
  EXPECT_EQ(f.post("/api/resize", "[null,100,null]").status, 503u);
}

// How a kill's wait for "stopped" ends when the task fails or goes away.
TEST(TerminalControl, KillWaitEndsOnFailureOrAMissingTask) {
  TerminalFixture f;
  ManagedTask failed = stored_task("t1", "codex-app", TaskStatus::Failed, 10);
  failed.detail = "stop refused";
  f.world.put_task(failed);
  const TaskStateWait wait = kill_state_wait();
  auto failing = test::block_on(await_task_state(f.world.state, "t1", TaskStatus::Stopped, 10s, wait));
  ASSERT_FALSE(failing.ok());
  EXPECT_EQ(api_error_response(failing.error()).body, envelope("task_runtime_failed", "stop refused"));
  auto missing = test::block_on(await_task_state(f.world.state, "t-gone", TaskStatus::Stopped, 10s, wait));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(api_error_response(missing.error()).body, envelope("task_not_found", "没有找到这个运行任务。"));
  f.world.put_task(stored_task("t2", "codex-two", TaskStatus::Stopping, 20));
  auto slow = test::block_on(await_task_state(f.world.state, "t2", TaskStatus::Stopped, 100ms, wait));
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(api_error_response(slow.error()).body, envelope("task_runtime_timeout", "任务结束确认超时。"));
}

// A kill's wait follows the task on the event bus. The changes below are
// only announced, never written to the store: a wait that looked at the
// store alone would run to its hour-long deadline instead of ending on them.
TEST(TerminalControl, KillWaitEndsOnTheAnnouncedChange) {
  struct Case {
    TaskStatus announced;
    std::string detail;
    std::string refusal;  // empty: the wait succeeds
  };
  const Case cases[] = {
      {TaskStatus::Stopped, "", ""},
      {TaskStatus::Failed, "stop refused", envelope("task_runtime_failed", "stop refused")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    TerminalFixture f;
    ManagedTask task = stored_task("t1", "codex-app", TaskStatus::Stopping, 10);
    f.world.put_task(task);
    EventBus& bus = *f.world.state.events;
    const std::size_t listening = bus.subscriber_count() + 1;
    auto done = std::make_shared<std::promise<Result<ManagedTask, ApiError>>>();
    auto ended = done->get_future();
    boost::asio::co_spawn(test::api_runtime().executor(),
                          await_task_state(f.world.state, "t1", TaskStatus::Stopped, 1h, kill_state_wait()),
                          [done](std::exception_ptr, Result<ManagedTask, ApiError> r) { done->set_value(std::move(r)); });
    // The wait subscribes before it reads the store; once it listens, the
    // change may come at any point of its read. Only a hang reaches the
    // bound (the test's guard, not a speed limit).
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (bus.subscriber_count() < listening && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    ASSERT_GE(bus.subscriber_count(), listening) << "the wait does not listen to the bus";
    ManagedTask other = stored_task("t2", "codex-two", TaskStatus::Stopped, 20);
    (void)bus.publish_event(EventKind(EventKind::TaskChanged{other}));
    task.status = c.announced;
    task.detail = c.detail;
    (void)bus.publish_event(EventKind(EventKind::TaskChanged{task}));
    ASSERT_EQ(ended.wait_for(20s), std::future_status::ready) << "the wait missed the announced change";
    auto result = ended.get();
    if (c.refusal.empty()) {
      ASSERT_TRUE(result.ok()) << api_error_response(result.error()).body;
      EXPECT_EQ(result->id, "t1");
      EXPECT_EQ(result->status, TaskStatus::Stopped);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(api_error_response(result.error()).body, c.refusal);
    }
  }
}

TEST(TerminalTime, ServerTimeCarriesAtMostSevenDigits) {
  EXPECT_EQ(format_rfc3339_utc_ticks(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_rfc3339_utc_ticks(15'000'000), "1970-01-01T00:00:01.5Z");
  EXPECT_EQ(format_rfc3339_utc_ticks(10'000'001), "1970-01-01T00:00:01.0000001Z");
  EXPECT_EQ(format_rfc3339_utc_ticks(-1), "1969-12-31T23:59:59.9999999Z");
  EXPECT_EQ(format_rfc3339_utc_ticks(253'402'300'800LL * 10'000'000 + 5), "1970-01-01T00:00:00Z");
  const std::string now = server_time_text();
  const std::size_t point = now.find('.');
  if (point != std::string::npos) {
    EXPECT_LE(now.size() - point - 2, 7u) << now;
  }
  EXPECT_EQ(now.back(), 'Z');
}

}  // namespace
}  // namespace dz::api
