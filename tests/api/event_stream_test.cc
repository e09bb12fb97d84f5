// The event WebSocket GET "/v1/events" over loopback with a real client.
#include <gtest/gtest.h>

#include <boost/beast/websocket/error.hpp>
#include <thread>

#include "api/api_test_world.h"
#include "api/event_api.h"
#include "api/ws_test_client.h"
#include "test_support/log_capture.h"

namespace dz::api {
namespace {

using namespace std::chrono_literals;
namespace websocket = boost::beast::websocket;

// Waits (bounded) until the bus has `n` subscribers: an event stream
// subscribes once its upgrade is complete, and the tests publish after that.
bool wait_for_subscribers(const test::ApiWorld& world, std::size_t n) {
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (world.state.events->subscriber_count() != n) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

ManagedTask big_task(std::size_t detail_bytes) {
  ManagedTask t;
  t.id = "t-1";
  t.spec.session = "codex-app";
  t.spec.project_name = "app";
  t.spec.working_directory = "/home/u/app";
  t.status = TaskStatus::Running;
  t.detail.assign(detail_bytes, 'x');
  return t;
}

std::uint64_t sequence_of(const std::string& frame) {
  return std::stoull(frame.substr(frame.find(':') + 1));
}

TEST(EventStream, EachEventIsOneTextFrame) {
  test::FixedClock clock(1'700'000'000'000);
  test::ApiWorld world;
  (void)world.state.events->publish_event(EventKind::ServiceReady{});  // before the client: never sent
  test::WsClient ws(world.port(), {});
  ASSERT_FALSE(ws.error()) << ws.error().message();
  ASSERT_TRUE(wait_for_subscribers(world, 1));

  // The client's own messages are dropped; the stream goes on.
  ws.send("hello");
  ws.send(std::string("\x00\x01", 2), false);
  auto reply = world.client()->request("POST", "/v1/devices/pending", test::json_headers(),
                                       R"({"name":"Pixel","fingerprint":"AAAA-BBBB"})");
  ASSERT_EQ(reply.status, 200u);
  const std::string id = reply.body.substr(reply.body.find(R"("id":")") + 6, 36);
  auto frame = ws.read();
  ASSERT_TRUE(frame) << ws.error().message();
  EXPECT_TRUE(ws.last_was_text());
  EXPECT_EQ(*frame, R"({"sequence":2,"emittedAtMs":1700000000000,"kind":{"type":"device_pending","data":{"id":")" +
                        id +
                        R"(","name":"Pixel","fingerprint":"AAAA-BBBB","publicKeyBase64":null,"status":"pending",)"
                        R"("createdAtMs":1700000000000,"updatedAtMs":1700000000000}}})");
  (void)world.state.events->publish_event(EventKind::ServiceReady{});
  frame = ws.read();
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, R"({"sequence":3,"emittedAtMs":1700000000000,"kind":{"type":"service_ready"}})");

  // A close message ends the stream and its subscription.
  ws.close();
  EXPECT_TRUE(wait_for_subscribers(world, 0));
}

TEST(EventStream, RefusedUpgrades) {
  test::ApiWorld world;
  const std::vector<std::pair<std::string, std::string>> upgrade = {
      {"connection", "Upgrade"},
      {"upgrade", "websocket"},
      {"sec-websocket-version", "13"},
      {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  auto with = [&](std::vector<std::pair<std::string, std::string>> extra) {
    auto h = upgrade;
    h.insert(h.end(), extra.begin(), extra.end());
    return h;
  };
  auto c = world.client();
  auto origin = c->request("GET", "/v1/events", with({{"origin", "http://localhost"}}));
  EXPECT_EQ(origin.status, 403u);
  EXPECT_EQ(origin.body,
            R"({"error":"browser_origin_rejected","message":"本机服务不接受浏览器跨源请求。","ok":false})");
  struct Row {
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
  };
  const Row rows[] = {
      {"GET", {}, 400},
      {"GET", {{"connection", "keep-alive"}, {"upgrade", "websocket"}}, 400},
      {"GET", {{"connection", "upgrade"}, {"upgrade", "h2c"}}, 400},
      {"GET", {{"connection", "upgrade"}, {"upgrade", "websocket"}, {"sec-websocket-version", "8"}}, 400},
      {"GET", {{"connection", "upgrade"}, {"upgrade", "websocket"}, {"sec-websocket-version", "13"}}, 400},
      {"HEAD", upgrade, 405},
      {"POST", upgrade, 405},
  };
  for (const Row& row : rows) {
    auto r = world.client()->request(row.method, "/v1/events", row.headers);
    EXPECT_EQ(r.status, row.status) << row.method << " " << row.headers.size();
  }
  // The WebSocket client refused with an origin, too.
  test::WsClient browser(world.port(), {.headers = {{"origin", "http://localhost"}}});
  EXPECT_EQ(browser.error(), websocket::error::upgrade_declined);
  EXPECT_EQ(world.state.events->subscriber_count(), 0u);
}

// A client more than the bus's capacity behind is closed, without a close
// frame, and one warning says how many events it missed.
TEST(EventStream, LaggingClientIsClosedWithAWarning) {
  test::LogCapture log;
  test::ApiWorld world;
  test::WsClient ws(world.port(), {.receive_buffer = 4096});
  ASSERT_FALSE(ws.error());
  ASSERT_TRUE(wait_for_subscribers(world, 1));
  // While the client reads nothing its socket fills after a few hundred
  // kilobytes of these, so the stream is far more than 512 events behind.
  const ManagedTask task = big_task(32 * 1024);
  for (int i = 0; i < 1600; ++i) (void)world.state.events->publish_event(EventKind::TaskChanged{task});

  std::uint64_t expected = 1;
  while (auto frame = ws.read()) EXPECT_EQ(sequence_of(*frame), expected++);
  EXPECT_NE(ws.error(), websocket::error::closed) << "the stream must end without a close frame";
  EXPECT_LT(expected, 1600u - 512u);
  EXPECT_TRUE(wait_for_subscribers(world, 0));
  const std::string text = log.text();
  EXPECT_NE(text.find("WARN desktop event stream fell behind; closing it for snapshot reconciliation skipped="),
            std::string::npos)
      << text;
}

// A client that stops reading while its connection stays open is closed
// once a send has waited for the deadline, instead of holding its task for
// ever.
TEST(EventStream, StalledClientIsClosedAtTheSendDeadline) {
  test::LogCapture log;
  test::ApiWorldOptions options;
  options.events.send_deadline = 300ms;
  test::ApiWorld world(std::move(options));
  test::WsClient ws(world.port(), {.receive_buffer = 4096});
  ASSERT_FALSE(ws.error());
  ASSERT_TRUE(wait_for_subscribers(world, 1));
  // More than the socket buffers hold on either side, so a send stalls.
  const ManagedTask task = big_task(96 * 1024);
  for (int i = 0; i < 200; ++i) (void)world.state.events->publish_event(EventKind::TaskChanged{task});

  EXPECT_TRUE(wait_for_subscribers(world, 0));
  const std::string text = log.text();
  EXPECT_NE(text.find("WARN desktop event stream fell behind; closing it for snapshot reconciliation timeout_ms=300"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace dz::api
