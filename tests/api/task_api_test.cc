/*
 * Drives the task routes over loopback HTTP and compares status, headers and mostly whole bodies.
 * Tests seed tasks with put_task, set what the controlled runtime does before the request it is to
 * affect, then send requests through an HttpClient. The `/v1` start, stop and open routes answer
 * 202 while their job is still to run, so outcomes are awaited with wait_for_status or read from
 * the event stream; the admin routes answer once the outcome is known. The list tests wrap the
 * store in SlowTaskList to count and time reads, and the last tests call await_task_state
 * directly.
 */
#include "api/task_api.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <thread>

#include "api/api_test_world.h"
#include "platform/use_tuple.h"

namespace dz::api {
namespace {

using Outcome = test::ControlledRuntime::Outcome;
using test::envelope;
using test::json_headers;
using test::stored_task;

// One top-level member of a JSON object body, as compact JSON text.
std::string member(const std::string& body, const std::string& key) {
  // A body that can't be used yields a marker text instead of a crash, so the caller's comparison
  // fails and prints what the server sent.
  json::Reader r(body);
  auto v = r.read_value();
  if (!v || !v->as_object()) return "<not an object: " + body + ">";
  auto it = v->as_object()->find(key);
  if (it == v->as_object()->end()) return "<missing>";
  std::string out;
  json::Writer(out).value(it->second);
  return out;
}
// Strips only the outer quotes and decodes no escapes: a tab in a value comes back as a backslash
// and a `t`. Values that aren't strings, and the `<missing>` marker, pass through unchanged.
std::string text(const std::string& body, const std::string& key) {
  std::string m = member(body, key);
  return m.size() >= 2 && m.front() == '"' ? m.substr(1, m.size() - 2) : m;
}

// Checks the shape only: 36 characters, dashes at the four fixed places and hex digits elsewhere,
// in either case. Version and variant digits are not looked at.
bool is_uuid(const std::string& s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (s[i] == '-')) return false;
    // The cast matters where char is signed: isxdigit is undefined for negative values other than
    // EOF, which a byte above 127 would give.
    if (!dash && !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

// Member order counts: the world is built from the runtime and the client from the world, and
// destruction runs the other way. The fixture keeps its own share of the runtime, so a test can
// change `start`, `stop` or `open` between requests.
struct TaskFixture {
  std::shared_ptr<test::ControlledRuntime> runtime = std::make_shared<test::ControlledRuntime>();
  test::ApiWorld world{{.runtime = runtime}};
  std::unique_ptr<test::HttpClient> client = world.client();
};

// Every launch refusal: its status (from its category), code and message.
TEST(TaskLaunchErrors, EveryKindMapsToStatusCodeAndMessage) {
  using Kind = TaskLaunchError::Kind;
  struct Row {
    TaskLaunchError error;
    std::uint16_t status;
    std::string_view code;
    std::string message;
  };
  // `from` wraps an error of the task layer, whose own text becomes the message: runtime("x")
  // gives "task runtime failed: x". `of` takes just a kind, and status, code and message all
  // follow from it.
  const Row rows[] = {
      {TaskLaunchError::from(TaskError::not_found()), 404, "task_not_found", "task not found"},
      {TaskLaunchError::from(TaskError::runtime("x")), 503, "task_runtime_failed", "task runtime failed: x"},
      {TaskLaunchError::of(Kind::InvalidProjectFolder), 400, "invalid_project_folder", "项目目录不是有效的绝对路径。"},
      {TaskLaunchError::of(Kind::InvalidResumeCommand), 400, "invalid_resume_command", "这条历史恢复命令不受支持。"},
      {TaskLaunchError::of(Kind::InvalidSessionName), 400, "invalid_session_name",
       "会话名称应为 1 至 80 个可见字符，不能包含换行或控制字符。"},
      {TaskLaunchError::of(Kind::WslBridgeUnavailable), 503, "wsl_bridge_unavailable",
       "本机任务运行时暂时不可用，请在电脑端检查 Agent 设置。"},
      {TaskLaunchError::of(Kind::InvalidBridgeResponse), 500, "invalid_bridge_response", "本机任务运行时返回了无效状态。"},
      {TaskLaunchError::of(Kind::SessionNameExhausted), 503, "session_name_exhausted", "同一项目已经存在过多运行任务。"},
  };
  for (const Row& r : rows) {
    // The code doubles as the label of a failed status or message check, since it differs in every
    // row.
    ApiError e = task_launch_error_to_api_error(r.error);
    EXPECT_EQ(e.status, r.status) << r.code;
    EXPECT_EQ(e.code, r.code);
    EXPECT_EQ(e.message, r.message) << r.code;
  }
}

TEST(TaskList, EveryTaskInStoreOrder) {
  TaskFixture f;
  // An empty store still answers with an empty array, not null or an absent member.
  EXPECT_EQ(f.client->request("GET", "/v1/tasks").body, R"({"ok":true,"tasks":[]})");
  ManagedTask t = stored_task("t1", "codex-app", TaskStatus::Stopped, 7);
  t.detail = "done";
  t.spec.resume_command = "codex resume --last";
  t.spec.codex_permission_mode = CodexPermissionMode::FullAccess;
  f.world.put_task(t);
  f.world.put_task(stored_task("t2", "codex-app", TaskStatus::Running, 8));
  auto r = f.client->request("GET", "/v1/tasks");
  EXPECT_EQ(r.status, 200u);
  // The task stamped 8 comes before the one stamped 7, though it was stored second. A missing
  // resume command is written as null, while the permission mode is left out altogether unless
  // set, as on t2. The last argument of stored_task shows up as both timestamps.
  EXPECT_EQ(r.body,
            R"({"ok":true,"tasks":[{"id":"t2","spec":{"session":"codex-app","provider":"codex","projectName":"app",)"
            R"("workingDirectory":"/w/app","resumeCommand":null},"status":"running","detail":"","createdAtMs":8,)"
            R"("updatedAtMs":8},{"id":"t1","spec":{"session":"codex-app","provider":"codex","projectName":"app",)"
            R"("workingDirectory":"/w/app","resumeCommand":"codex resume --last","codexPermissionMode":"full-access"},)"
            R"("status":"stopped","detail":"done","createdAtMs":7,"updatedAtMs":7}]})");
  auto head = f.client->request("HEAD", "/v1/tasks");
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.body, "");
  // HEAD has to announce the length GET would send, so the size of the earlier GET body is the
  // expected value; nothing may be written to the store between the two.
  EXPECT_EQ(head.header("content-length"), std::to_string(r.body.size()));
}

// A task list that answers `delay` late, counting the reads of the inner
// store and the answers that completed. By default it waits before reading;
// with `read_first` it reads, then waits, so its answer is already old when
// it arrives.
class SlowTaskList final : public test::ForwardingTaskStore {
 public:
  SlowTaskList(std::shared_ptr<TaskStore> inner, std::chrono::milliseconds delay, bool read_first = false)
      : ForwardingTaskStore(std::move(inner)), delay_(delay), read_first_(read_first) {}
  // Atomic because a test thread looks at the counters while a route may be raising them. `read`
  // goes up as soon as the inner store has answered, `completed` only at the very end, so with
  // `read_first` the gap between them is the delay.
  std::atomic<int> read{0};
  std::atomic<int> completed{0};

  Task<Result<std::vector<ManagedTask>, TaskError>> list_tasks() override {
    // Empty after the wait means the read is still to be done; filled means it was done up front.
    // One flag thus picks the order without a second copy of the wait.
    std::optional<Result<std::vector<ManagedTask>, TaskError>> tasks;
    if (read_first_) {
      tasks.emplace(co_await inner()->list_tasks());
      ++read;
    }
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, delay_);
    co_await t.async_wait(use_tuple);
    if (!tasks) {
      tasks.emplace(co_await inner()->list_tasks());
      ++read;
    }
    // Reached only if the wait ran out and the read finished. A call dropped while the timer is
    // pending leaves the count as it was.
    ++completed;
    co_return std::move(*tasks);
  }

 private:
  std::chrono::milliseconds delay_;
  bool read_first_;
};

// Concurrent list requests share store reads; a task stored before a
// request is sent must still be in its answer, however busy the route is.
TEST(TaskList, SharedReadsAreNeverStale) {
  // Each read's answer is 15 ms old when it arrives: wide open for a request
  // that would join a read begun before its task was stored.
  auto slow = [](std::shared_ptr<TaskStore> inner) -> std::shared_ptr<TaskStore> {
    return std::make_shared<SlowTaskList>(std::move(inner), std::chrono::milliseconds(15), true);
  };
  test::ApiWorld world({.wrap_tasks = slow});
  auto client = world.client();
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> load;
  for (int i = 0; i < 6; ++i) {
    load.emplace_back([&] {
      // Each load thread has a client of its own, so requests from different threads overlap at
      // the server instead of sharing one client.
      test::HttpClient c(world.port());
      while (!stop) {
        // Failures are only counted here and checked once after the join, which keeps a broken
        // route from flooding the output from six loops.
        if (c.request("GET", "/v1/tasks").status != 200) ++bad;
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    const std::string id = "fresh-" + std::to_string(i);
    // Every round uses a new id and a new session, so no task competes with an earlier running one
    // for its session name.
    world.put_task(stored_task(id, "codex-" + std::to_string(i), TaskStatus::Running, 100 + i));
    auto r = client->request("GET", "/v1/tasks");
    // The closing quote belongs to the needle: without it, looking for `fresh-1` would also be
    // satisfied by `fresh-10`.
    EXPECT_NE(r.body.find(R"({"id":")" + id + "\""), std::string::npos) << id;
  }
  // Must come before the joins, since the load loops end on nothing else.
  stop = true;
  for (auto& t : load) t.join();
  EXPECT_EQ(bad.load(), 0);
}

// While nothing is written the last read's answer is given again without a
// store read; every write, even a refused one, leads to a read of its own.
TEST(TaskList, RepeatsTheLastReadUntilAWrite) {
  std::shared_ptr<SlowTaskList> counted;
  test::ApiWorld world({.wrap_tasks = [&](std::shared_ptr<TaskStore> inner) -> std::shared_ptr<TaskStore> {
    // The wrapper is kept in a variable outside the world so the test can read its counters later.
    // That variable is declared first because the lambda writes to it by reference.
    counted = std::make_shared<SlowTaskList>(std::move(inner), std::chrono::milliseconds(0));
    return counted;
  }});
  auto client = world.client();
  world.put_task(stored_task("first", "codex-first", TaskStatus::Running, 100));
  const std::string before = client->request("GET", "/v1/tasks").body;
  EXPECT_NE(before.find(R"({"id":"first")"), std::string::npos) << before;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(client->request("GET", "/v1/tasks").body, before);
  // Four requests so far, one store read: the first filled the answer and the three repeats reused
  // it.
  EXPECT_EQ(counted->completed.load(), 1);

  world.put_task(stored_task("second", "codex-second", TaskStatus::Running, 200));
  const std::string after = client->request("GET", "/v1/tasks").body;
  EXPECT_NE(after.find(R"({"id":"second")"), std::string::npos) << after;
  // One read more than before, caused by the write of `second` and not by the request as such.
  EXPECT_EQ(counted->completed.load(), 2);

  // A create refused for its session changes nothing, but is still a write.
  auto refused = test::block_on(world.state.tasks->store()->create_task(
      stored_task("third", "codex-second", TaskStatus::Running, 300)));
  // Refused because the running task `second` already holds `codex-second`. The call goes straight
  // to the store, past the routes, so it also shows that the list notices writes not made through
  // HTTP.
  EXPECT_FALSE(refused.ok());
  // The body can't tell a repeated answer from a fresh one here, as both are the same text; the
  // counter on the next line does.
  EXPECT_EQ(client->request("GET", "/v1/tasks").body, after);
  EXPECT_EQ(counted->completed.load(), 3);
}

// A list read that a write overtook (the task was stored after the read,
// before its answer came back) answers the request that started it, but is
// never given again: the next request reads for itself.
TEST(TaskList, AReadAWriteOvertookIsNotRepeated) {
  std::shared_ptr<SlowTaskList> slow;
  test::ApiWorld world({.wrap_tasks = [&](std::shared_ptr<TaskStore> inner) -> std::shared_ptr<TaskStore> {
    slow = std::make_shared<SlowTaskList>(std::move(inner), std::chrono::milliseconds(200), true);
    // With `read_first` the 200 ms lie between the read and its answer. The write below has to
    // land inside that window for the read to be overtaken.
    return slow;
  }});
  std::string early;
  // Runs on its own thread because the request blocks for the whole delay. The main thread then
  // polls `read`, so the write starts only after the inner store has given its answer.
  std::thread first([&] { early = test::HttpClient(world.port()).request("GET", "/v1/tasks").body; });
  while (slow->read.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  world.put_task(stored_task("late", "codex-late", TaskStatus::Running, 100));
  // Joining also makes `early` fit to read: until then the other thread may still be assigning it.
  first.join();
  EXPECT_EQ(early.find(R"({"id":"late")"), std::string::npos) << early;
  const std::string after = world.client()->request("GET", "/v1/tasks").body;
  EXPECT_NE(after.find(R"({"id":"late")"), std::string::npos) << after;
}

TEST(TaskStart, AcceptedAtOnceThenRunByTheJob) {
  TaskFixture f;
  auto r = f.client->request("POST", "/v1/tasks/start", json_headers(), R"({"cwd":"/home/u/src/app"})");
  ASSERT_EQ(r.status, 202u) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json");
  const std::string id = text(r.body, "taskId");
  const std::string command = text(r.body, "commandId");
  EXPECT_TRUE(is_uuid(id)) << r.body;
  EXPECT_TRUE(is_uuid(command)) << r.body;
  // Session and project come from the folder's last component: `/home/u/src/app` gives project
  // `app` and, with the default provider, session `codex-app`. The status is the one at
  // acceptance, whatever the job has done since.
  EXPECT_EQ(r.body, R"({"ok":true,"taskId":")" + id + R"(","session":"codex-app","projectName":"app","commandId":")" +
                        command + R"(","status":"starting","message":"任务启动命令已受理。"})");
  // The 202 says nothing about the launch itself, so the stored task is looked at only after the
  // job has brought it to Running.
  ASSERT_TRUE(f.world.wait_for_status(id, TaskStatus::Running));
  auto task = f.world.task(id);
  EXPECT_EQ(task->spec.working_directory, "/home/u/src/app");
  EXPECT_EQ(task->spec.resume_command, std::nullopt);
}

// A world built without a runtime still accepts the start. The problem shows only in the stored
// task, as status Failed with the reason in `detail`.
TEST(TaskStart, WithoutABridgeTheTaskFails) {
  test::ApiWorld world;
  auto r = world.client()->request("POST", "/v1/tasks/start", json_headers(), R"({"cwd":"/w/app"})");
  ASSERT_EQ(r.status, 202u) << r.body;
  const std::string id = text(r.body, "taskId");
  ASSERT_TRUE(world.wait_for_status(id, TaskStatus::Failed));
  EXPECT_EQ(world.task(id)->detail, "task runtime failed: the Windows WSL bridge has not been attached");
}

TEST(TaskStart, AcceptedBodies) {
  TaskFixture f;
  // 80 characters but 240 bytes in UTF-8, so this body passes only if the name limit counts
  // characters rather than bytes.
  const std::string chinese80 = [] {
    std::string s;
    for (int i = 0; i < 80; ++i) s += "项";
    return s;
  }();
  struct Case {
    const char* comment;
    std::string body;
    std::string session;
    std::string project;
  };
  // A session name replaces the project name but not the session, which still comes from the
  // folder: the 80-character case keeps `codex-zh`. In the first case the tab becomes a dash in
  // the session and stays in the project name, shown escaped. In the array form the fields go by
  // position, with the provider third.
  const Case cases[] = {
      {"a tab passes the folder check", "{\"cwd\":\"/w/a\\tb\"}", "codex-a-b", "a\\tb"},
      {"new with a null resume command", R"({"cwd":"/w/n","mode":"new","resumeCommand":null})", "codex-n", "n"},
      {"resume command without a mode", R"({"cwd":"/w/r","resumeCommand":"codex resume --last"})", "codex-r", "r"},
      {"blank session name: project from the folder", R"({"cwd":"/w/blank","sessionName":"   "})", "codex-blank",
       "blank"},
      {"80 Chinese characters", R"({"cwd":"/w/zh","sessionName":")" + chinese80 + R"("})", "codex-zh", chinese80},
      {"array form, cwd only", R"(["/w/arr"])", "codex-arr", "arr"},
      {"array form with provider", R"(["/w/arr2",null,"kimi"])", "kimi-arr2", "arr2"},
  };
  // All cases share one world and their tasks pile up, so each needs its own folder name; a
  // repeated one could get a numbered session such as `codex-n-2`.
  for (const Case& k : cases) {
    auto r = f.client->request("POST", "/v1/tasks/start", json_headers(), k.body);
    EXPECT_EQ(r.status, 202u) << k.comment << ": " << r.body;
    EXPECT_EQ(text(r.body, "session"), k.session) << k.comment;
    EXPECT_EQ(text(r.body, "projectName"), k.project) << k.comment;
  }
  // The resume command reached the task; "mode" did not.
  auto list = f.client->request("GET", "/v1/tasks");
  EXPECT_NE(list.body.find(R"("session":"codex-r","provider":"codex","projectName":"r","workingDirectory":"/w/r",)"
                           R"("resumeCommand":"codex resume --last"})"),
            std::string::npos)
      << list.body;
}

TEST(TaskStart, Refusals) {
  TaskFixture f;
  const std::string folder = envelope("invalid_project_folder", "project directory must be an absolute Linux path");
  const std::string mode =
      envelope("desktop_session_mode_mismatch", "历史恢复模式必须携带恢复命令，新建模式不能携带恢复命令。");
  const std::string name =
      envelope("invalid_session_name", "会话名称应为 1 至 80 个可见字符，不能包含换行或控制字符。");
  const std::string resume = envelope("invalid_resume_command", "这条历史恢复命令不受支持。");
  const std::string unprocessable = "Failed to deserialize the JSON body into the target type: ";
  struct Case {
    const char* comment;
    std::string body;
    unsigned status;
    std::string answer;  // whole envelope, or the start of a plain-text refusal
  };
  const Case cases[] = {
      {"relative folder", R"({"cwd":"w/app"})", 400, folder},
      {"empty folder", R"({"cwd":""})", 400, folder},
      {"4097-byte folder", R"({"cwd":"/)" + std::string(4096, 'a') + R"("})", 400, folder},
      {"line feed in the folder", R"({"cwd":"/w/a\nb"})", 400, folder},
      {"folder checked before mode", R"({"cwd":"x","mode":"bogus"})", 400, folder},
      {"resume without a command", R"({"cwd":"/w/app","mode":"resume"})", 400, mode},
      {"new with a command", R"({"cwd":"/w/app","mode":"new","resumeCommand":"codex resume --last"})", 400, mode},
      {"New in other case", R"({"cwd":"/w/app","mode":"New"})", 400, mode},
      {"empty mode", R"({"cwd":"/w/app","mode":""})", 400, mode},
      {"81 characters", R"({"cwd":"/w/app","sessionName":")" + std::string(81, 'n') + R"("})", 400, name},
      {"line feed in the name", R"({"cwd":"/w/app","sessionName":"a\nb"})", 400, name},
      {"bidirectional override", R"({"cwd":"/w/app","sessionName":"a\u202eb"})", 400, name},
      {"claude with a codex resume", R"({"cwd":"/w/app","provider":"claude","resumeCommand":"codex resume --last"})",
       400, resume},
      {"default provider with another agent's resume", R"({"cwd":"/w/app","resumeCommand":"kimi --continue"})", 400,
       resume},
      {"unknown key", R"({"cwd":"/w/app","extra":1})", 422, unprocessable + "unknown field `extra`"},
      {"missing cwd", R"({"provider":"codex"})", 422, unprocessable + "missing field `cwd`"},
      {"duplicate key", R"({"cwd":"/w/app","cwd":"/w/b"})", 422, unprocessable + "duplicate field `cwd`"},
      {"unknown provider", R"({"cwd":"/w/app","provider":"gpt"})", 422, unprocessable + "unknown variant `gpt`"},
      {"null provider", R"({"cwd":"/w/app","provider":null})", 422, unprocessable + "invalid type: null"},
      {"openOnStart as a string", R"({"cwd":"/w/app","openOnStart":"yes"})", 422, unprocessable + "invalid type"},
      {"a string for the record", R"("/w/app")", 422,
       unprocessable + "invalid type: string, expected struct StartTaskRequest at line 1 column 1"},
      {"empty array", "[]", 422, unprocessable + "invalid length 0"},
  };
  for (const Case& k : cases) {
    auto r = f.client->request("POST", "/v1/tasks/start", json_headers(), k.body);
    EXPECT_EQ(r.status, k.status) << k.comment;
    if (k.status == 422) {
      // rfind with position 0 can match only at the start, so this is a prefix test; whatever the
      // server adds after the expected text, such as a position, is left open. The 400 answers are
      // compared whole.
      EXPECT_EQ(r.body.rfind(k.answer, 0), 0u) << k.comment << ": " << r.body;
      EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << k.comment;
    } else {
      EXPECT_EQ(r.body, k.answer) << k.comment;
    }
  }
  // The body is one the route would accept, so the 415 can come only from the absent JSON content
  // type.
  EXPECT_EQ(f.client->request("POST", "/v1/tasks/start", {}, R"({"cwd":"/w/app"})").status, 415u);
  // Nothing was created by any refusal.
  EXPECT_EQ(f.client->request("GET", "/v1/tasks").body, R"({"ok":true,"tasks":[]})");
}

TEST(TaskStart, ConcurrentStartsGetDistinctSessions) {
  TaskFixture f;
  constexpr int kStarts = 4;
  // Sized before the threads start and never resized, so each thread writes its own element
  // without a lock. The index is captured by value because the loop changes it.
  std::vector<std::string> sessions(kStarts);
  std::vector<std::thread> threads;
  for (int i = 0; i < kStarts; ++i) {
    threads.emplace_back([&, i] {
      test::HttpClient c(f.world.port());
      sessions[i] = text(c.request("POST", "/v1/tasks/start", json_headers(), R"({"cwd":"/w/app"})").body, "session");
    });
  }
  for (auto& t : threads) t.join();
  // Compared as sets since any thread may win the plain name. A session given out twice would
  // leave fewer than four elements and fail.
  EXPECT_EQ(std::set<std::string>(sessions.begin(), sessions.end()),
            (std::set<std::string>{"codex-app", "codex-app-2", "codex-app-3", "codex-app-4"}));
}

TEST(TaskControl, ResolveStopAndOpen) {
  TaskFixture f;
  // Set ahead of everything else, yet it affects only the one open that is accepted; the refused
  // ones answer 404 without it.
  f.runtime->open = Outcome::Fail;
  // `old` and `new` share a session, which tests two rules: a lookup by session takes the later
  // update (2 over 1), and `old` can't be opened while `new` holds the name.
  f.world.put_task(stored_task("old", "codex-app", TaskStatus::Stopped, 1));
  f.world.put_task(stored_task("new", "codex-app", TaskStatus::Running, 2));
  f.world.put_task(stored_task("done", "codex-done", TaskStatus::Stopped, 3));
  const std::string not_found = envelope("task_not_found", "没有找到这个运行任务。");
  struct Case {
    const char* comment;
    std::string body;
  };
  // Four bodies on three routes, all with the same answer. The third body shows that an id is
  // never backed up by the session: `codex-app` exists, but the unknown id decides.
  for (const Case& k : {Case{"nothing named", "{}"}, Case{"all null", R"({"taskId":null,"session":null})"},
                        Case{"unknown id beats a known session", R"({"taskId":"nope","session":"codex-app"})"},
                        Case{"unknown session", R"({"session":"codex-zzz"})"}}) {
    for (const char* path : {"/v1/tasks/stop", "/v1/tasks/open", "/api/admin/sessions/stop"}) {
      auto r = f.client->request("POST", path, json_headers(), k.body);
      EXPECT_EQ(r.status, 404u) << k.comment << " " << path;
      EXPECT_EQ(r.body, not_found) << k.comment << " " << path;
    }
  }
  auto bad = f.client->request("POST", "/v1/tasks/stop", json_headers(), R"({"id":"new"})");
  EXPECT_EQ(bad.status, 422u);
  EXPECT_EQ(bad.body.rfind("Failed to deserialize the JSON body into the target type: unknown field `id`", 0), 0u);

  // A finished task whose session a newer task holds is not shown: that
  // window would attach to the other task's agent.
  auto shadowed = f.client->request("POST", "/v1/tasks/open", json_headers(), R"({"taskId":"old"})");
  EXPECT_EQ(shadowed.status, 404u);
  // Not the text used for the unmatched requests above: here the task was found and then refused,
  // so the two kinds of 404 can be told apart.
  EXPECT_EQ(shadowed.body, envelope("task_not_found", "task not found"));
  // Opening a stopped task is accepted with its status as found; the
  // window's failure comes only as an event.
  auto events = f.world.state.events->subscribe_events();
  // The subscription is taken before this request, so an event sent while the 202 is still on its
  // way is not missed.
  auto open = f.client->request("POST", "/v1/tasks/open", json_headers(), R"({"session":"codex-done"})");
  ASSERT_EQ(open.status, 202u) << open.body;
  EXPECT_EQ(text(open.body, "status"), "stopped");
  EXPECT_EQ(text(open.body, "message"), "打开任务命令已受理。");
  const std::string open_command = text(open.body, "commandId");
  bool saw_failure = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!saw_failure && std::chrono::steady_clock::now() < deadline) {
    // Polling keeps the wait bounded: an empty queue means a 5 ms pause and another try until 20
    // seconds have passed. Events of other kinds are read and dropped.
    auto got = events.try_recv();
    if (!got) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    ASSERT_TRUE(got->ok());
    // This `f` hides the fixture inside the block and points into the event held by `got`, so it
    // is good for this round only.
    if (auto* f = std::get_if<EventKind::CommandFailed>(&(**got)->kind.value)) {
      EXPECT_EQ(f->operation, "open");
      // The command id ties the event to the 202 above; the failure of some other command would
      // not pass.
      EXPECT_EQ(f->command_id, open_command);
      EXPECT_EQ(f->message, "task runtime failed: open refused");
      saw_failure = true;
    }
  }
  EXPECT_TRUE(saw_failure);

  // By session: the most recently updated task wins.
  auto stop = f.client->request("POST", "/v1/tasks/stop", json_headers(), R"({"session":"codex-app"})");
  ASSERT_EQ(stop.status, 202u) << stop.body;
  // Both `old` and `new` carry the session; `new` was updated later.
  EXPECT_EQ(text(stop.body, "taskId"), "new");
  EXPECT_EQ(text(stop.body, "status"), "stopping");
  EXPECT_EQ(text(stop.body, "message"), "任务结束命令已受理。");
  ASSERT_TRUE(f.world.wait_for_status("new", TaskStatus::Stopped));
  // A stopped task goes through "stopping" again.
  auto again = f.client->request("POST", "/v1/tasks/stop", json_headers(), R"(["new"])");
  EXPECT_EQ(again.status, 202u) << again.body;
  // The array form names the task by id in first place. The repeated stop is accepted like the
  // first, not refused because the task has already ended.
  EXPECT_EQ(text(again.body, "status"), "stopping");
  EXPECT_TRUE(f.world.wait_for_status("new", TaskStatus::Stopped));
}

TEST(AdminSessions, StartWaitsForRunning) {
  // Pins the time for the whole test, so `serverTimeMs` can be part of an exact body comparison.
  test::FixedClock clock(1'700'000'000'000);
  TaskFixture f;
  auto r = f.client->request("POST", "/api/admin/sessions", json_headers(),
                             R"({"cwd":"/w/app","resumeCommand":"codex resume --last"})");
  ASSERT_EQ(r.status, 201u) << r.body;
  const std::string command = text(r.body, "commandId");
  EXPECT_TRUE(is_uuid(command));
  // `mode` reads `resume` although the request named none: it follows from the presence of a
  // resume command. The command id is the one part taken from the answer itself, which is why its
  // shape is checked first.
  EXPECT_EQ(r.body, R"({"commandId":")" + command +
                        R"(","cwd":"/w/app","mode":"resume","ok":true,"provider":"codex",)"
                        R"("resumeCommand":"codex resume --last","running":true,"runtimeConfirmed":true,)"
                        R"("serverTimeMs":1700000000000,"session":"codex-app"})");

  // Changed only after the first start has succeeded. A runtime failure that `/v1/tasks/start`
  // would leave in the task is returned here as the 503 answer.
  f.runtime->start = Outcome::Fail;
  auto failed = f.client->request("POST", "/api/admin/sessions", json_headers(), R"({"cwd":"/w/other"})");
  EXPECT_EQ(failed.status, 503u);
  EXPECT_EQ(failed.body, envelope("task_runtime_failed", "task runtime failed: start refused"));
  // Refusals before the launch answer as the start route does.
  auto refused = f.client->request("POST", "/api/admin/sessions", json_headers(), R"({"cwd":"rel"})");
  // The runtime is still set to fail, so a launch attempt would have given 503; the 400 shows that
  // the folder was refused before it.
  EXPECT_EQ(refused.status, 400u);
}

TEST(AdminSessions, StopWaitsForStopped) {
  TaskFixture f;
  f.world.put_task(stored_task("t1", "codex-app", TaskStatus::Running, 1));
  auto r = f.client->request("POST", "/api/admin/sessions/stop", json_headers(), R"({"taskId":"t1"})");
  ASSERT_EQ(r.status, 200u) << r.body;
  const std::string command = text(r.body, "commandId");
  EXPECT_TRUE(is_uuid(command));
  EXPECT_EQ(r.body, R"({"commandId":")" + command +
                        R"(","kill":true,"message":"电脑任务已结束。","ok":true,"session":"codex-app"})");

  // The second task has its own session, so the stop by session below can mean no other task.
  f.runtime->stop = Outcome::Fail;
  f.world.put_task(stored_task("t2", "codex-two", TaskStatus::Running, 2));
  auto failed = f.client->request("POST", "/api/admin/sessions/stop", json_headers(), R"({"session":"codex-two"})");
  EXPECT_EQ(failed.status, 503u);
  EXPECT_EQ(failed.body, envelope("task_runtime_failed", "task runtime failed: stop refused"));
}

// State and id are taken by value, so the coroutine's frame owns them while it is suspended, and
// hands them on by move.
Task<Result<ManagedTask, ApiError>> await_state(AppState state, std::string id, TaskStatus wanted,
                                                std::chrono::milliseconds timeout) {
  co_return co_await await_task_state(std::move(state), std::move(id), wanted, timeout);
}

TEST(AwaitTaskState, OutcomesOfTheWait) {
  TaskFixture f;
  f.world.put_task(stored_task("stopping", "codex-a", TaskStatus::Stopping, 1));
  ManagedTask failed = stored_task("failed", "codex-b", TaskStatus::Failed, 2);
  failed.detail = "task runtime failed: boom";
  f.world.put_task(failed);
  f.world.put_task(stored_task("running", "codex-c", TaskStatus::Running, 3));
  using namespace std::chrono_literals;

  // The task already has the wanted status, so the two seconds are only an upper bound.
  auto found = test::block_on(await_state(f.world.state, "running", TaskStatus::Running, 2s));
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->id, "running");
  // "stopping" does not end a wait for "running": only the deadline does.
  auto waiting = test::block_on(await_state(f.world.state, "stopping", TaskStatus::Running, 120ms));
  ASSERT_FALSE(waiting.ok());
  EXPECT_EQ(api_error_response(waiting.error()).body, envelope("task_runtime_timeout", "任务运行状态确认超时。"));
  EXPECT_EQ(waiting.error().status, 503);
  // An unknown id is no error of its own: the wait goes on to its deadline and reports the same
  // time-out as a task in the wrong state.
  auto gone = test::block_on(await_state(f.world.state, "missing", TaskStatus::Running, 60ms));
  // The conditional keeps error() from being called on a success, which would show up as an empty
  // code and fail the comparison.
  EXPECT_EQ(gone.ok() ? "" : std::string(gone.error().code), "task_runtime_timeout");
  // Failed ends the wait at once even though Stopped was wanted. The stored detail becomes the
  // message as it stands, without a second "task runtime failed:" in front.
  auto broke = test::block_on(await_state(f.world.state, "failed", TaskStatus::Stopped, 2s));
  ASSERT_FALSE(broke.ok());
  EXPECT_EQ(api_error_response(broke.error()).body, envelope("task_runtime_failed", "task runtime failed: boom"));
}

TEST(AwaitTaskState, StoreReadsCountAgainstTheDeadline) {
  std::shared_ptr<SlowTaskList> slow;
  test::ApiWorld world({.wrap_tasks = [&](std::shared_ptr<TaskStore> inner) -> std::shared_ptr<TaskStore> {
    // 30 seconds against a limit of 100 ms: a deadline checked only between reads would be far
    // overrun. The delay comes before the inner read here, as `read_first` is left off.
    slow = std::make_shared<SlowTaskList>(std::move(inner), std::chrono::seconds(30));
    return slow;
  }});
  auto r = test::block_on(await_state(world.state, "any", TaskStatus::Running, std::chrono::milliseconds(100)));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "task_runtime_timeout");
  // The wait ended while its read was still pending.
  EXPECT_EQ(slow->completed.load(), 0);
}

}  // namespace
}  // namespace dz::api
