// The terminal routes and the live stream through the real task bridge,
// tmux and fake agents, driven over loopback. The bridge runs behind a
// recorder (tee) so the tests see exactly which commands reached it.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "api/api_test_world.h"
#include "api/sse_test_client.h"
#include "live/live_supervisor.h"
#include "test_support/agent_world.h"
#include "wsl_bridge/bridge_client.h"
#include "wsl_bridge/runtime/wsl_task_runtime.h"

namespace dz::api {
namespace {

using namespace std::chrono_literals;
using test::json_headers;
namespace bridge = wsl_bridge;

class TerminalBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    // Records every request line on its way to the real bridge.
    const auto recorder = agents_.root() / "recording-bridge";
    test::write_file(recorder, "#!/bin/sh\ntee -a \"$DZ_BRIDGE_LOG\" | exec \"$DZ_REAL_BRIDGE\" \"$@\"\n", 0755);
    bridge::BridgeLaunchSpec spec = agents_.bridge_spec();
    spec.program = recorder.string();
    spec.envs.emplace_back("DZ_BRIDGE_LOG", log_.string());
    spec.envs.emplace_back("DZ_REAL_BRIDGE", (test::bin_dir() / "tavrin-wsl-bridge").string());
    // kimi here reports the bytes its terminal receives, with bracketed
    // paste turned on as a real agent does.
    test::write_file(agents_.home() / ".local/bin/kimi",
                     "#!/bin/bash\nstty raw -echo\nprintf '\\e[?2004h'\necho 'kimi ready'\n"
                     "exec cat -v > \"$HOME/kimi-input.log\"\n",
                     0755);
    auto connected = test::block_on(bridge::connect_bridge_client(std::move(spec)));
    ASSERT_TRUE(connected.ok()) << connected.error().display();
    bridge_ = *connected;
    test::ApiWorldOptions options;
    options.runtime = std::make_shared<bridge::WslTaskRuntime>(bridge_, nullptr);
    options.bridge = bridge_;
    world_.emplace(std::move(options));
    client_ = world_->client();
    session_ = start("app", "codex");
  }
  void TearDown() override {
    client_.reset();
    // Sessions end first, so that every pump sees its session stop while
    // the bridge can still tell it.
    (void)agents_.tmux({"kill-server"});
    if (live_started_) {
      EXPECT_TRUE(eventually([&] { return test::block_on(pumps_->snapshot()).empty(); }));
      boost::asio::post(test::api_runtime().executor(),
                        [this] { stop_live_.emit(boost::asio::cancellation_type::terminal); });
    }
    world_.reset();
    if (bridge_) (void)test::block_on(shut_down(bridge_));
  }

  static Task<bool> shut_down(std::shared_ptr<bridge::BridgeClient> client) {
    co_await bridge::shutdown_bridge_client(std::move(client));
    co_return true;
  }

  static bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // Starts a task of `provider` in project `name` and waits until it runs.
  std::string start(const std::string& name, const std::string& provider) {
    auto r = post("/v1/tasks/start",
                  R"({"cwd":")" + agents_.project(name).string() + R"(","provider":")" + provider + R"("})");
    EXPECT_EQ(r.status, 202u) << r.body;
    const std::string id = test::member_text(r.body, "taskId");
    EXPECT_TRUE(world_->wait_for_status(id, TaskStatus::Running));
    ids_[test::member_text(r.body, "session")] = id;
    return test::member_text(r.body, "session");
  }
  // The live supervisor, as serve runs it: a pump per running session.
  void start_live() {
    live_started_ = true;
    boost::asio::co_spawn(test::api_runtime().executor(),
                          live::run_live_supervisor(world_->state.tasks->store(), *world_->state.live, bridge_, pumps_),
                          boost::asio::bind_cancellation_slot(stop_live_.slot(), boost::asio::detached));
  }

  test::HttpReply get(const std::string& target) { return client_->request("GET", target); }
  test::HttpReply post(const std::string& path, const std::string& body) {
    return client_->request("POST", path, json_headers(), body);
  }

  // Every command that reached the bridge so far, in order.
  std::vector<bridge::BridgeCommand> sent() const {
    std::vector<bridge::BridgeCommand> out;
    std::string all = test::read_file(log_);
    std::size_t pos = 0;
    for (std::size_t nl; (nl = all.find('\n', pos)) != std::string::npos; pos = nl + 1) {
      auto request = bridge::read_bridge_request(std::string_view(all).substr(pos, nl - pos));
      if (request) out.push_back(std::move(request->command));
    }
    return out;
  }
  template <class C>
  std::vector<C> sent_of() const {
    std::vector<C> out;
    for (auto& c : sent()) {
      if (auto* x = std::get_if<C>(&c)) out.push_back(*x);
    }
    return out;
  }
  // The screen as GET "/api/screen" shows it once it holds `text`.
  std::string screen_showing(const std::string& text) {
    std::string screen;
    (void)eventually([&] {
      screen = test::member_text(get("/api/screen?session=" + session_).body, "screen");
      return screen.find(text) != std::string::npos;
    });
    return screen;
  }

  test::AgentWorld agents_;
  std::filesystem::path log_ = agents_.root() / "bridge-requests.log";
  std::shared_ptr<bridge::BridgeClient> bridge_;
  std::optional<test::ApiWorld> world_;
  std::unique_ptr<test::HttpClient> client_;
  std::string session_;
  std::map<std::string, std::string> ids_;
  bool live_started_ = false;
  std::shared_ptr<live::LivePumpRegistry> pumps_ = std::make_shared<live::LivePumpRegistry>();
  boost::asio::cancellation_signal stop_live_;
};

// The "lines" rule, seen in the capture_screen requests the bridge got.
TEST_F(TerminalBridge, ScreenLinesAsTheBridgeReceivesThem) {
  struct Case {
    std::string query;  // percent-encoded as a client sends it
    std::uint16_t lines;
  };
  const Case cases[] = {
      {"", 120},      {"&lines=5", 20},     {"&lines=1000", 500}, {"&lines=160.9", 160},   {"&lines=-3", 20},
      {"&lines=1e2", 100}, {"&lines=%2B30", 30}, {"&lines=abc", 120}, {"&lines=inf", 120},  {"&lines=", 120},
      {"&lines=0x10", 120}, {"&lines=NaN", 120}, {"&lines=1e999", 120},
      {"&lines=+30", 120},  // form-decoded: " 30", not a number

  };
  for (const Case& c : cases) {
    auto r = get("/api/screen?session=" + session_ + c.query);
    ASSERT_EQ(r.status, 200u) << c.query << " " << r.body;
  }
  auto captures = sent_of<bridge::command::CaptureScreen>();
  ASSERT_EQ(captures.size(), std::size(cases));
  for (std::size_t i = 0; i < captures.size(); ++i) {
    EXPECT_EQ(captures[i].lines, cases[i].lines) << cases[i].query;
    EXPECT_EQ(captures[i].session, session_);
  }
  const std::string screen = screen_showing("codex ready");
  EXPECT_NE(screen.find("codex ready"), std::string::npos) << screen;
  auto r = get("/api/screen");  // the default task
  EXPECT_EQ(test::member_text(r.body, "session"), session_);
  EXPECT_EQ(test::member_text(r.body, "running"), "true");
  EXPECT_NE(test::member_text(r.body, "serverTime"), "<missing>");
}

TEST_F(TerminalBridge, StatusTaskStatusAndSessions) {
  auto status = get("/api/status");
  ASSERT_EQ(status.status, 200u) << status.body;
  EXPECT_EQ(status.body.rfind(R"({"ok":true,"running":true,"session":")" + session_ + R"(","command":"codex",)"
                              R"("provider":{"id":"codex",)",
                              0),
            0u)
      << status.body;
  EXPECT_EQ(test::member_text(status.body, "cwd"), agents_.project("app").string());
  // Records keep their field order; test::member_text() would sort the keys.
  EXPECT_NE(status.body.find(R"("history":{"source":"terminal","itemCount":0,"appServerEnabled":false,)"
                             R"("appServerConnected":false},"pane":{"width":)"),
            std::string::npos)
      << status.body;
  EXPECT_NE(status.body.find(R"(,"pid":null},"serverTime":")"), std::string::npos) << status.body;

  auto task = get("/api/task-status?session=" + session_);
  EXPECT_EQ(test::member_text(task.body, "running"), "true");
  EXPECT_NE(test::member_text(task.body, "task").find(R"("source":"terminal","startedAt":")"), std::string::npos) << task.body;
  EXPECT_NE(test::member_text(task.body, "task").find(R"("status":"working")"), std::string::npos) << task.body;

  auto sessions = get("/api/sessions");
  ASSERT_EQ(sessions.status, 200u) << sessions.body;
  EXPECT_EQ(test::member_text(sessions.body, "defaultSession"), session_);
  EXPECT_EQ(test::member_text(sessions.body, "defaultProvider"), "codex");
  const std::string items = test::member_text(sessions.body, "sessions");
  EXPECT_NE(items.find(R"("mode":"new","projectName":"app","protected":false,"provider":{"authHint":)"),
            std::string::npos)
      << items;
  EXPECT_NE(items.find(R"("session":")" + session_ + R"(","width":)"), std::string::npos) << items;

  // A task whose tmux session is gone: listed by no one, not running, no pane.
  ManagedTask gone = new_managed_task({"codex-gone", AgentProvider::Codex, "gone", "/w/gone", std::nullopt,
                                       CodexPermissionMode::Inherit});
  gone.status = TaskStatus::Stopped;
  world_->put_task(gone);
  auto stale = get("/api/status?session=codex-gone");
  EXPECT_EQ(test::member_text(stale.body, "running"), "false");
  EXPECT_EQ(test::member_text(stale.body, "pane"), "null");
  EXPECT_NE(test::member_text(get("/api/task-status?session=codex-gone").body, "task").find(R"("status":"idle")"),
            std::string::npos);
  EXPECT_EQ(test::member_text(get("/api/sessions").body, "sessions").find("codex-gone"), std::string::npos);
}

// Text goes to the terminal as typed: an option-like start or a shell
// separator at the end is never read as tmux syntax.
TEST_F(TerminalBridge, TextArrivesLiterally) {
  auto sub = world_->state.live->subscribe_live(session_, std::nullopt);
  ASSERT_TRUE(sub.ok());
  (void)live::try_next_live_event(*sub);  // the fresh snapshot
  auto r = post("/api/input", R"({"session":")" + session_ + R"(","text":"-n foo;","submit":true})");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, R"({"attachmentCount":0,"historyMatchText":"-n foo;","messageId":"","ok":true,"submitted":true})");
  const std::string screen = screen_showing("got:-n foo;");
  EXPECT_NE(screen.find("got:-n foo;"), std::string::npos) << screen;
  // One step: the text with submit, no separate Enter.
  auto texts = sent_of<bridge::command::SendText>();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_TRUE(texts[0].submit);
  EXPECT_TRUE(sent_of<bridge::command::SendKey>().empty());
  // What the live stream records.
  auto event = live::try_next_live_event(*sub);
  ASSERT_TRUE(event && event->event);
  EXPECT_EQ(event->event->type, "interaction.input");
  std::string data;
  json::Writer(data).value(event->event->data);
  EXPECT_EQ(data, R"({"attachmentCount":0,"historyMatchText":"-n foo;","messageId":null,"session":")" + session_ +
                      R"(","submitted":true,"text":"-n foo;"})");

  ASSERT_EQ(post("/api/key", R"({"key":"C-l"})").status, 200u);
  EXPECT_EQ(sent_of<bridge::command::SendKey>().at(0).key, "ctrl_l");
  event = live::try_next_live_event(*sub);
  ASSERT_TRUE(event && event->event);
  data.clear();
  json::Writer(data).value(event->event->data);
  EXPECT_EQ(data, R"({"key":"C-l","session":")" + session_ + R"("})");
}

// A delay beyond the cap: the text, about 500 ms, then Enter.
TEST_F(TerminalBridge, DelayedSubmitIsCappedAtHalfASecond) {
  const auto t0 = std::chrono::steady_clock::now();
  auto r = post("/api/input", R"({"text":"slow","submit":true,"submitDelayMs":100000})");
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 8s);
  auto commands = sent();
  ASSERT_GE(commands.size(), 2u);
  auto* text = std::get_if<bridge::command::SendText>(&commands[commands.size() - 2]);
  auto* enter = std::get_if<bridge::command::SendKey>(&commands.back());
  ASSERT_TRUE(text && enter);
  EXPECT_EQ(text->text, "slow");
  EXPECT_FALSE(text->submit);
  EXPECT_EQ(enter->key, "enter");
  EXPECT_NE(screen_showing("got:slow").find("got:slow"), std::string::npos);
}

// Input of another request waits until a delayed submit has pressed its
// Enter, so the Enter never submits a line mixed from both.
TEST_F(TerminalBridge, ConcurrentInputNeverLandsBetweenTextAndEnter) {
  auto delayed = std::async(std::launch::async, [&] {
    test::HttpClient other(world_->port());
    return other.request("POST", "/api/input", json_headers(), R"({"text":"alpha","submit":true,"submitDelayMs":500})");
  });
  ASSERT_TRUE(eventually([&] { return !sent_of<bridge::command::SendText>().empty(); }));
  auto typed = post("/api/input", R"({"text":"beta"})");
  EXPECT_EQ(typed.status, 200u);
  EXPECT_EQ(delayed.get().status, 200u);
  std::vector<std::string> order;
  for (auto& c : sent()) {
    if (auto* t = std::get_if<bridge::command::SendText>(&c)) order.push_back("text:" + t->text);
    if (auto* k = std::get_if<bridge::command::SendKey>(&c)) order.push_back("key:" + k->key);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"text:alpha", "key:enter", "text:beta"}));
  const std::string screen = screen_showing("got:alpha");
  EXPECT_EQ(screen.find("got:alphabeta"), std::string::npos) << screen;
  EXPECT_NE(screen.find("got:alpha"), std::string::npos) << screen;
}

// A paste that carries the paste-end marker cannot end the paste early:
// the agent sees one bracketed paste, its only end marker the real one.
TEST_F(TerminalBridge, BracketedPasteKeepsItsEnd) {
  const std::string kimi = start("paste", "kimi");
  const auto input_log = agents_.home() / "kimi-input.log";
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(input_log); }));
  auto r = post("/api/input", R"({"session":")" + kimi +
                                  R"(","text":"one\u001b[201~\rtwo","inputMode":"bracketed-paste"})");
  ASSERT_EQ(r.status, 200u) << r.body;
  std::string seen;
  EXPECT_TRUE(eventually([&] {
    seen = test::read_file(input_log);
    return seen.find("[201~") != std::string::npos;
  })) << seen;
  EXPECT_EQ(seen, "^[[200~one^Mtwo^[[201~");
}

TEST_F(TerminalBridge, ResizeDetachAndKill) {
  auto resized = post("/api/resize", R"({"cols":10,"rows":500})");
  EXPECT_EQ(resized.body, R"({"cols":40,"ok":true,"rows":80})");
  auto resizes = sent_of<bridge::command::Resize>();
  ASSERT_EQ(resizes.size(), 1u);
  EXPECT_EQ(resizes[0].columns, 40);
  EXPECT_EQ(resizes[0].rows, 80);
  EXPECT_NE(get("/api/status").body.find(R"("pane":{"width":40,"height":80,)"), std::string::npos);
  EXPECT_EQ(post("/api/resize", "{}").body, R"({"cols":100,"ok":true,"rows":30})");

  EXPECT_EQ(post("/api/detach", "{}").body, R"({"detachedClients":0,"ok":true,"session":")" + session_ + R"("})");

  // A task whose tmux session is gone: nothing is resized or killed, and
  // its stored status stays as it was.
  ManagedTask gone = new_managed_task({"codex-gone", AgentProvider::Codex, "gone", "/w/gone", std::nullopt,
                                       CodexPermissionMode::Inherit});
  gone.status = TaskStatus::Running;
  world_->put_task(gone);
  EXPECT_EQ(post("/api/resize", R"({"session":"codex-gone","cols":-5})").body, R"({"cols":40,"ok":true,"rows":30})");
  EXPECT_EQ(sent_of<bridge::command::Resize>().size(), 2u);
  EXPECT_EQ(post("/api/kill", R"({"session":"codex-gone"})").body, R"({"killed":false,"ok":true,"session":"codex-gone"})");
  EXPECT_EQ(world_->task(gone.id)->status, TaskStatus::Running);
  EXPECT_TRUE(sent_of<bridge::command::StopSession>().empty());

  auto killed = post("/api/kill", R"({"session":")" + session_ + R"("})");
  EXPECT_EQ(killed.body, R"({"killed":true,"ok":true,"session":")" + session_ + R"("})");
  EXPECT_EQ(world_->task(ids_[session_])->status, TaskStatus::Stopped);
  EXPECT_FALSE(agents_.tmux({"has-session", "-t", "=" + session_}).has_value());
}

// The live stream with the supervisor's pump: a snapshot of the agent's
// screen, then the input's own event and the patches showing its echo.
TEST_F(TerminalBridge, LiveViewerSeesInputAndItsEcho) {
  start_live();
  test::SseClient viewer(world_->port(), "/api/live?session=" + session_);
  ASSERT_EQ(viewer.next_frame(), R"(event: stream.ready
data: {"session":")" + session_ + R"(","mode":"event-replay","retryMs":1200})");
  // The pump's first capture arrives as a snapshot (or, when the viewer
  // came first, as the patch that fills the empty screen).
  const std::string screen_events = viewer.frames_until("codex ready");
  ASSERT_NE(screen_events.find("codex ready"), std::string::npos) << screen_events;
  ASSERT_EQ(post("/api/input", R"({"text":"ping","submit":true,"messageId":"m1"})").status, 200u);
  std::string after = viewer.frames_until("got:ping");
  ASSERT_NE(after.find("got:ping"), std::string::npos) << after;
  // The input's event is published once the bridge has taken the text, and
  // the live pump may show the agent's echo before that.
  if (after.find("event: interaction.input") == std::string::npos) {
    after += viewer.frames_until("event: interaction.input");
  }
  EXPECT_NE(after.find("event: interaction.input\ndata: {\"attachmentCount\":0,\"historyMatchText\":\"ping\","
                       "\"messageId\":\"m1\","),
            std::string::npos)
      << after;
  EXPECT_NE(after.find("event: screen.patch"), std::string::npos) << after;
}

}  // namespace
}  // namespace dz::api
