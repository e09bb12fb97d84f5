// GET "/api/events": the activity vocabulary and the limit query.
#include "api/event_api.h"

#include <gtest/gtest.h>

#include "api/api_test_world.h"

namespace dz::api {
namespace {

// Gives back the exact bytes written, so the tests below compare whole objects, with key order and
// escaping included. The writer appends to `out`, which therefore has to be declared first.
std::string recent_json(const DesktopEvent& event) {
  std::string out;
  json::Writer w(out);
  write_recent_event_json(event, w);
  return out;
}

// Only the status varies between tasks, so a row's activity name can depend on nothing else. The
// quotes inside the detail make every task row check JSON escaping too.
ManagedTask task_with(TaskStatus status) {
  ManagedTask t;
  t.id = "t-1";
  t.spec.session = "claude-app";
  t.spec.provider = AgentProvider::Claude;
  t.spec.project_name = "app";
  t.spec.working_directory = "/home/u/app";
  t.status = status;
  t.detail = "bridge said \"no\"";
  return t;
}

// Every activity name of the vocabulary, once.
TEST(RecentEvents, Vocabulary) {
  // The copies differ from this record in status alone. A pending device has two names:
  // `device_pending_approval` when it arrives as DevicePending, `device_approval_rejected` when it
  // arrives as DeviceChanged.
  const DeviceRecord pending{"d-1", "Pixel", "FP", "a2V5", DeviceStatus::Pending, 1, 2};
  DeviceRecord allowed = pending;
  allowed.status = DeviceStatus::Allowed;
  DeviceRecord revoked = pending;
  revoked.status = DeviceStatus::Revoked;
  // Ends in a comma because the detail object follows it. The deleted row can't use it: that event
  // carries an id and no device name.
  const std::string device = R"("deviceId":"d-1","deviceName":"Pixel",)";
  // The text closes both the detail object and the event around it. The task's project name and
  // working directory are left out, as they must not appear in the output.
  const auto task_detail = [](std::string_view status) {
    return R"("detail":{"message":"bridge said \"no\"","provider":"claude","session":"claude-app","status":")" +
           std::string(status) + R"(","taskId":"t-1"}})";
  };
  struct Row {
    EventKind kind;
    std::string type;
    std::string rest;  // after "at"
  };
  const Row rows[] = {
      {EventKind::DevicePending{pending}, "device_pending_approval",
       device + R"("detail":{"error":"device_pending_approval"}})"},
      {EventKind::DeviceChanged{pending}, "device_approval_rejected", device + R"("detail":{}})"},
      {EventKind::DeviceChanged{allowed}, "device_approved", device + R"("detail":{}})"},
      {EventKind::DeviceChanged{revoked}, "device_revoked", device + R"("detail":{}})"},
      {EventKind::DeviceDeleted{"d-1"}, "device_record_deleted", R"("deviceId":"d-1","detail":{}})"},
      {EventKind::TaskChanged{task_with(TaskStatus::Starting)}, "session_start_requested", task_detail("starting")},
      {EventKind::TaskChanged{task_with(TaskStatus::Running)}, "session_started", task_detail("running")},
      {EventKind::TaskChanged{task_with(TaskStatus::Stopping)}, "session_stop_requested", task_detail("stopping")},
      {EventKind::TaskChanged{task_with(TaskStatus::Stopped)}, "desktop_session_stopped", task_detail("stopped")},
      {EventKind::TaskChanged{task_with(TaskStatus::Failed)}, "session_start_failed", task_detail("failed")},
      {EventKind::CommandFailed{"c-1", "stop", "task runtime failed: gone"}, "command_failed",
       R"("detail":{"commandId":"c-1","error":"command_failed","message":"task runtime failed: gone",)"
       R"("operation":"stop"}})"},
      {EventKind::ServiceReady{}, "server_started", R"("detail":{}})"},
  };
  // Incremented before use, so the twelve rows get the ids `dvrz-event-1` to `dvrz-event-12`.
  std::uint64_t sequence = 0;
  for (const Row& row : rows) {
    // The time ends in 120 ms, which is expected as `.12`: the fraction loses its trailing zero.
    DesktopEvent event{++sequence, 1'700'000'000'120, row.kind};
    EXPECT_EQ(recent_json(event), R"({"id":"dvrz-event-)" + std::to_string(sequence) + R"(","type":")" + row.type +
                                      R"(","at":"2023-11-14T22:13:20.12Z",)" + row.rest);
  }
  // Times outside the formatter's range.
  EXPECT_EQ(recent_json(DesktopEvent{7, -62'167'219'200'001, EventKind::ServiceReady{}}),
            R"({"id":"dvrz-event-7","type":"server_started","at":"1970-01-01T00:00:00Z","detail":{}})");
}

TEST(RecentEvents, LimitQuery) {
  // Pins the time of every event published below, so that one literal `at` value fits them all.
  test::FixedClock clock(1'700'000'000'000);
  test::ApiWorld world;
  auto c = world.client();
  // Nothing has been published yet, so the events that follow take the sequences 1 to 300.
  EXPECT_EQ(c->request("GET", "/api/events").body, R"({"ok":true,"events":[]})");

  // More than the largest answer of 200, so a capped reply shows the limit at work and not a
  // shortage of events.
  for (int i = 0; i < 300; ++i) (void)world.state.events->publish_event(EventKind::ServiceReady{});
  struct Row {
    std::string query;
    std::size_t count;  // the newest `count`, oldest first
  };
  // A missing limit means 80, zero is raised to 1, and anything above 200 is cut to 200, even the
  // largest 64-bit value. Names are percent-decoded as well (`li%6Dit` is `limit`), and a bad
  // escape in another parameter is ignored.
  const Row rows[] = {
      {"", 80},           {"?other=1&x", 80}, {"?limit=0", 1},        {"?limit=1000", 200},
      // A "+" written in the URL is form-decoded to a space, which the
      // limit takes as its sign.
      {"?limit=+5", 5},   {"?limit=%2B5", 5}, {"?limit=%205", 5}, {"?li%6Dit=3&b=%zz", 3},
      {"?limit=18446744073709551615", 200},
  };
  for (const Row& row : rows) {
    auto r = c->request("GET", "/api/events" + row.query);
    ASSERT_EQ(r.status, 200u) << row.query;
    std::string expected = R"({"ok":true,"events":[)";
    // For a count of 5 this runs from 296 to 300.
    for (std::size_t s = 301 - row.count; s <= 300; ++s) {
      expected += (s == 301 - row.count ? "" : ",") + std::string(R"({"id":"dvrz-event-)") + std::to_string(s) +
                  R"(","type":"server_started","at":"2023-11-14T22:13:20Z","detail":{}})";
    }
    EXPECT_EQ(r.body, expected + "]}") << row.query;
  }

  struct Refused {
    std::string query;
    std::string reason;
  };
  // The number here is one more than the largest that is accepted above. A lone `+` counts as
  // empty because no digits follow the sign, and a repeated limit is refused although both values
  // are valid.
  const Refused refused[] = {
      {"?limit=-1", "invalid digit found in string"},
      {"?limit=abc", "invalid digit found in string"},
      {"?limit=", "cannot parse integer from empty string"},
      {"?limit", "cannot parse integer from empty string"},
      {"?limit=+", "cannot parse integer from empty string"},
      {"?limit=18446744073709551616", "number too large to fit in target type"},
      {"?limit=1&limit=2", "duplicate field `limit`"},
  };
  for (const Refused& row : refused) {
    auto r = c->request("GET", "/api/events" + row.query);
    EXPECT_EQ(r.status, 400u) << row.query;
    // The refusal is plain text, unlike the JSON of a successful reply, so the body is compared
    // unquoted.
    EXPECT_EQ(r.body, "Failed to deserialize query string: " + row.reason) << row.query;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  }
}

}  // namespace
}  // namespace dz::api
