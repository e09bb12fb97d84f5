// The terminal routes against a test bridge (tests/e2ee_peer/holding_bridge.cc)
// whose replies the test chooses: the sessions it lists, and replies of
// the wrong kind, which the routes must refuse rather than read.
#include <gtest/gtest.h>

#include <string>

#include "api/api_test_world.h"
#include "api/provider_catalog.h"
#include "control/json.h"
#include "e2ee_peer/holding_bridge.h"
#include "wsl_bridge/bridge_client.h"

namespace dz::api {
namespace {

using test::envelope;
using test::json_headers;
using test::stored_task;

Task<bool> shut_down(std::shared_ptr<wsl_bridge::BridgeClient> client) {
  co_await wsl_bridge::shutdown_bridge_client(std::move(client));
  co_return true;
}

// An API world whose task bridge is the holding bridge with `env`.
struct ReplyFixture {
  using Env = std::vector<std::pair<std::string, std::string>>;
  explicit ReplyFixture(const Env& env) {
    for (const auto& [name, value] : env) bridge.with_env(name, value);
    auto connected = test::block_on(wsl_bridge::connect_bridge_client(bridge.spec()));
    EXPECT_TRUE(connected.ok()) << (connected.ok() ? "" : connected.error().display());
    if (!connected) return;
    client = *connected;
    test::ApiWorldOptions options;
    options.bridge = client;
    world.emplace(std::move(options));
    http = world->client();
  }
  ReplyFixture(const ReplyFixture&) = delete;
  ReplyFixture& operator=(const ReplyFixture&) = delete;
  ~ReplyFixture() {
    http.reset();
    world.reset();
    if (client) (void)test::block_on(shut_down(client));
  }
  test::HttpReply get(const std::string& target) { return http->request("GET", target); }
  test::HttpReply post(const std::string& path, const std::string& body) {
    return http->request("POST", path, json_headers(), body);
  }

  test::HoldingBridge bridge;
  std::shared_ptr<wsl_bridge::BridgeClient> client;
  std::optional<test::ApiWorld> world;
  std::unique_ptr<test::HttpClient> http;
};

// A reply of another kind than the command asked for is a 500 with the
// text of what was asked: the session list, the screen, the detach.
TEST(TerminalReplies, WrongReplyKindsAreRefused) {
  ReplyFixture f(ReplyFixture::Env{{"ANSWER_list_sessions", "wrong_kind"},
             {"ANSWER_capture_screen", "wrong_kind"},
             {"ANSWER_detach", "wrong_kind"}});
  ASSERT_TRUE(f.world);
  f.world->put_task(stored_task("t1", "codex-app", TaskStatus::Running, 10));
  const std::string list = envelope("invalid_bridge_response", "任务桥返回了错误的会话列表。");
  const std::string screen = envelope("invalid_bridge_response", "任务桥返回了错误的终端快照。");
  const std::string detach = envelope("invalid_bridge_response", "任务桥返回了错误的终端分离结果。");
  struct Case {
    std::string method;
    std::string target;
    std::string answer;
  };
  const Case cases[] = {
      {"GET", "/api/status", list},          {"GET", "/api/task-status", list},
      {"GET", "/api/sessions", list},        {"POST", "/api/resize", list},
      {"POST", "/api/kill", list},           {"GET", "/api/screen?session=codex-app", screen},
      {"POST", "/api/detach", detach},
  };
  for (const Case& c : cases) {
    auto r = c.method == "GET" ? f.get(c.target) : f.post(c.target, "{}");
    EXPECT_EQ(r.status, 500u) << c.target;
    EXPECT_EQ(r.body, c.answer) << c.target;
  }
  // Nothing was stopped on the strength of an unreadable list.
  EXPECT_EQ(f.bridge.seen("stop_session"), 0u);
  EXPECT_EQ(f.world->task("t1")->status, TaskStatus::Running);
}

// The fixed members of GET "/api/sessions", and its default: the newest
// starting or running task, else "orvanel" with codex. A stopping task is
// listed while its session lives but never chosen; finished tasks and
// sessions that no task names are not listed.
TEST(TerminalReplies, SessionsListAndItsDefault) {
  ReplyFixture f(ReplyFixture::Env{{"SESSIONS", "claude-done,codex-stopping,stray,claude-run"}});
  ASSERT_TRUE(f.world);
  f.world->put_task(stored_task("t-stop", "codex-stopping", TaskStatus::Stopping, 30));
  ManagedTask done = stored_task("t-done", "claude-done", TaskStatus::Stopped, 40);
  done.spec.provider = AgentProvider::Claude;
  f.world->put_task(done);
  f.world->put_task(stored_task("t-fail", "codex-failed", TaskStatus::Failed, 50));

  auto r = f.get("/api/sessions");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body.rfind(R"({"aliases":{},"defaultProvider":"codex","defaultSession":"orvanel",)"
                         R"("monitoredProcesses":[],"ok":true,"processes":[],"protectedSession":"tavrin-server",)"
                         R"("providers":[{)",
                         0),
            0u)
      << r.body;
  EXPECT_EQ(test::member_text(r.body, "sessionAliases"), "{}");
  const std::string items = test::member_text(r.body, "sessions");
  EXPECT_EQ(items.rfind(R"([{"createdAt":"1970-01-01T00:00:00.03Z","currentCommand":"node",)"
                        R"("currentPath":"/w/codex-stopping","height":40,"mode":"new","projectName":"app",)"
                        R"("protected":false,"provider":{)",
                        0),
            0u)
      << items;
  const std::string tail = R"(},"selected":false,"session":"codex-stopping","width":120}])";
  EXPECT_EQ(items.substr(items.size() - std::min(items.size(), tail.size())), tail) << items;
  EXPECT_NE(items.find(R"("id":"codex")"), std::string::npos) << items;
  // The provider entries, in the list and in each session, have every
  // object's keys sorted, as a value map of the catalog writes them.
  const auto value_form = [](auto write) {
    std::string field_form;
    {
      json::Writer w(field_form);
      write(w);
    }
    json::Reader reader(field_form);
    auto value = reader.read_value();
    std::string out;
    if (value) json::Writer(out).value(*value);
    return out;
  };
  const std::string providers = value_form([](json::Writer& w) { write_provider_catalog_json(w); });
  ASSERT_FALSE(providers.empty());
  EXPECT_EQ(test::member_text(r.body, "providers"), providers);
  const std::string codex = value_form(
      [](json::Writer& w) { write_provider_catalog_entry_json(provider_catalog_entry(AgentProvider::Codex), w); });
  EXPECT_NE(items.find(R"("provider":)" + codex + ","), std::string::npos) << items;

  // A running task, older than the stopping one, is the default.
  ManagedTask run = stored_task("t-run", "claude-run", TaskStatus::Running, 5);
  run.spec.provider = AgentProvider::Claude;
  run.spec.resume_command = "claude --continue";
  f.world->put_task(run);
  r = f.get("/api/sessions");
  EXPECT_EQ(test::member_text(r.body, "defaultSession"), "claude-run");
  EXPECT_EQ(test::member_text(r.body, "defaultProvider"), "claude");
  const std::string both = test::member_text(r.body, "sessions");
  const std::size_t stopping = both.find(R"("session":"codex-stopping")");
  const std::size_t running = both.find(R"("mode":"resume")");
  EXPECT_TRUE(stopping != std::string::npos && running != std::string::npos && stopping < running) << both;
  EXPECT_EQ(both.find("claude-done"), std::string::npos) << both;
  EXPECT_EQ(both.find("stray"), std::string::npos) << both;
}

}  // namespace
}  // namespace dz::api
