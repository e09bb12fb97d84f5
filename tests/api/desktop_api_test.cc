/*
 * Checks the health probe and the desktop snapshot against exact JSON text. A FixedClock makes the
 * times in the bodies predictable, tasks and devices are put straight into the world's stores
 * before a request, and store failures are injected through the wrap functions of ApiWorldOptions.
 * The probe has its own fixed key order, while the snapshot and its errors have their keys sorted,
 * so the same health values appear in two different orders.
 */
#include "api/desktop_api.h"

#include <gtest/gtest.h>

#include "api/api_test_world.h"

namespace dz::api {
namespace {

// The same number is written out by hand in the expected bodies below, so the two must change
// together. Its last three digits are not zero, so a time cut to whole seconds would fail.
constexpr std::int64_t kNow = 1'700'000'000'123;

// Only the two relay flags vary; bridgeAttached stays false because no test here passes a bridge.
std::string probe_body(bool relay_configured, bool relay_connected) {
  return std::string(R"({"ok":true,"appName":"Tavrin","version":"1.0.52","architecture":"cpp20-asio-beast-sqlite",)") +
         R"("e2eeProtocol":"tavrin-e2ee/1","eventTransport":"websocket-push","bridgeAttached":false,)" +
         R"("remoteRelayConfigured":)" + (relay_configured ? "true" : "false") + R"(,"remoteRelayConnected":)" +
         (relay_connected ? "true" : "false") + R"(,"productionReady":false,"serverTimeMs":1700000000123})";
}

TEST(HealthProbe, ReportsWhatIsAttachedWithoutTheToken) {
  // Declared before the worlds so that it is destroyed after them; its destructor gives the
  // process its normal clock back.
  test::FixedClock clock(kNow);
  {
    // The world requires a token but the requests below send none, so the 200 proves the probe's
    // exemption.
    test::ApiWorld world({.token = std::string(40, 't')});
    auto c = world.client();
    auto r = c->request("GET", "/api/health-probe");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body, probe_body(false, false));
    auto head = c->request("HEAD", "/api/health-probe");
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.body, "");
    // HEAD must announce the length of the GET body without sending it. The two can be compared
    // because the clock stands still between the requests.
    EXPECT_EQ(head.header("content-length"), std::to_string(r.body.size()));
    // The snapshot is not exempt.
    EXPECT_EQ(c->request("GET", "/api/desktop-snapshot").status, 401u);
    // The exemption covers the token only: a request with an Origin header is still refused, even
    // for a loopback origin.
    EXPECT_EQ(c->request("GET", "/api/health-probe", {{"origin", "http://127.0.0.1"}}).status, 403u);
  }
  // The test keeps its own pointer to the settings it hands to the world, so the set_connected
  // call below shows up in the next probe without a restart.
  auto relay = std::make_shared<relay::RelaySettings>("wss://relay.example.com", "route-1234", std::string(40, 's'));
  test::ApiWorld world({.relay = relay});
  auto c = world.client();
  EXPECT_EQ(c->request("GET", "/api/health-probe").body, probe_body(true, false));
  relay->set_connected(true);
  EXPECT_EQ(c->request("GET", "/api/health-probe").body, probe_body(true, true));
}

TEST(DesktopSnapshot, EmptyDaemon) {
  test::FixedClock clock(kNow);
  test::ApiWorld world;
  auto r = world.client()->request("GET", "/api/desktop-snapshot");
  EXPECT_EQ(r.status, 200u);
  // With nothing stored, both lists are empty arrays and the counts are zeros, never null or left
  // out.
  EXPECT_EQ(r.body,
            R"({"devices":{"counts":{"allowed":0,"pending":0,"revoked":0,"total":0},"devices":[],"ok":true,)"
            R"("policy":{"enforcePublicDevices":true},"serverTimeMs":1700000000123},)"
            R"("health":{"appName":"Tavrin","architecture":"cpp20-asio-beast-sqlite","bridgeAttached":false,)"
            R"("e2eeProtocol":"tavrin-e2ee/1","eventTransport":"websocket-push","ok":true,"productionReady":false,)"
            R"("remoteRelayConfigured":false,"remoteRelayConnected":false,"serverTimeMs":1700000000123,)"
            R"("version":"1.0.52"},"ok":true,"tasks":{"ok":true,"tasks":[]}})");
}

TEST(DesktopSnapshot, TasksAndDevicesAsSortedValues) {
  test::FixedClock clock(kNow);
  test::ApiWorld world;
  // The ids run against the update times: sorting by id would put task-a first, while the updates
  // at 9 and 2 put task-b first.
  ManagedTask full;
  full.id = "task-b";
  full.spec = {"codex-app", AgentProvider::Codex, "app", "/w/app", std::nullopt, CodexPermissionMode::FullAccess};
  full.status = TaskStatus::Failed;
  full.detail = "task runtime failed: gone";
  full.created_at_ms = 5;
  full.updated_at_ms = 9;
  ManagedTask inherit;
  inherit.id = "task-a";
  inherit.spec = {"claude-x", AgentProvider::Claude, "x", "/w/x", "claude --resume", CodexPermissionMode::Inherit};
  inherit.status = TaskStatus::Running;
  inherit.created_at_ms = 1;
  inherit.updated_at_ms = 2;
  world.put_task(full);
  world.put_task(inherit);
  // Moved before the registration on purpose: the record is sent with the time 1, yet the list
  // must show 1000, so the time comes from the clock and not from the caller.
  clock.set(1'000);
  world.device(DeviceCommand::Register{{"dev-1", "Phone", "AAAA-BBBB", std::nullopt, DeviceStatus::Pending, 1, 1}});
  auto r = world.client()->request("GET", "/api/desktop-snapshot");
  EXPECT_EQ(r.status, 200u);
  // Newest update first; finished tasks included; the full-access mode
  // sorts first in its spec and is absent for "inherit".
  const std::string tasks =
      R"("tasks":{"ok":true,"tasks":[{"createdAtMs":5,"detail":"task runtime failed: gone","id":"task-b",)"
      R"("spec":{"codexPermissionMode":"full-access","projectName":"app","provider":"codex","resumeCommand":null,)"
      R"("session":"codex-app","workingDirectory":"/w/app"},"status":"failed","updatedAtMs":9},)"
      R"({"createdAtMs":1,"detail":"","id":"task-a","spec":{"projectName":"x","provider":"claude",)"
      R"("resumeCommand":"claude --resume","session":"claude-x","workingDirectory":"/w/x"},"status":"running",)"
      R"("updatedAtMs":2}]}})";
  // The fragment ends with the braces that close the whole body, so it covers the complete task
  // list; the health part before it is not compared here.
  EXPECT_NE(r.body.find(tasks), std::string::npos) << r.body;
  const std::string devices =
      R"({"devices":{"counts":{"allowed":0,"pending":1,"revoked":0,"total":1},"devices":[{"approvedAt":null,)"
      R"("fingerprint":"AAAA-BBBB","id":"dev-1","name":"Phone","pending":true,"revokedAt":null,"trusted":false,)"
      R"("updatedAtMs":1000}],"ok":true,"policy":{"enforcePublicDevices":true},"serverTimeMs":1000},)";
  // Anchored at position 0, since devices is the first of the sorted top-level keys.
  EXPECT_EQ(r.body.rfind(devices, 0), 0u) << r.body;
}

// Store decorators whose list operation fails.
class BrokenTaskList final : public test::ForwardingTaskStore {
 public:
  using ForwardingTaskStore::ForwardingTaskStore;
  // Only the full list fails; the other operations still reach the real store through the base
  // class.
  Task<Result<std::vector<ManagedTask>, TaskError>> list_tasks() override {
    // The failure is a returned error value, not an exception, which is how the store interface
    // reports it.
    co_return fail(TaskError::persistence("disk I/O error"));
  }
};

// Implements DeviceStore directly, so the command operation has to be passed on by hand for
// registrations to keep working.
class BrokenDeviceList final : public DeviceStore {
 public:
  explicit BrokenDeviceList(std::shared_ptr<DeviceStore> inner) : inner_(std::move(inner)) {}
  Task<Result<std::vector<DeviceRecord>, DeviceRegistryError>> list_devices() override {
    co_return fail(DeviceRegistryError::persistence("database is locked"));
  }
  Task<Result<DeviceCommandOutcome, DeviceRegistryError>> apply_device_command(DeviceCommand c) override {
    return inner_->apply_device_command(std::move(c));
  }

 private:
  std::shared_ptr<DeviceStore> inner_;
};

TEST(DesktopSnapshot, StoreFailures) {
  // Each factory receives the real store and returns the one the world uses in its place.
  auto broken_tasks = [](std::shared_ptr<TaskStore> s) -> std::shared_ptr<TaskStore> {
    return std::make_shared<BrokenTaskList>(std::move(s));
  };
  auto broken_devices = [](std::shared_ptr<DeviceStore> s) -> std::shared_ptr<DeviceStore> {
    return std::make_shared<BrokenDeviceList>(std::move(s));
  };
  // Shared by two rows. The "disk I/O error" text of the broken store must not appear, whereas the
  // device row below does show its store's text.
  const std::string task_failure =
      R"({"error":"task_snapshot_failed","message":"无法读取电脑任务快照，请稍后重试。","ok":false})";
  struct Case {
    const char* comment;
    test::ApiWorldOptions options;
    std::string body;
  };
  const Case cases[] = {
      {"tasks fail: the store's text is dropped", {.wrap_tasks = broken_tasks}, task_failure},
      {"both fail: the task failure wins", {.wrap_tasks = broken_tasks, .wrap_devices = broken_devices},
       task_failure},
      {"devices fail: the device error table",
       {.wrap_devices = broken_devices},
       R"({"error":"device_persistence_failed","message":"device persistence failed: database is locked","ok":false})"},
  };
  for (const Case& k : cases) {
    // The options are copied from the constant table, and each row needs a new world because the
    // wrappers are set when a world is built.
    test::ApiWorld world(k.options);
    auto r = world.client()->request("GET", "/api/desktop-snapshot");
    EXPECT_EQ(r.status, 500u) << k.comment;
    EXPECT_EQ(r.body, k.body) << k.comment;
    EXPECT_EQ(r.header("content-type"), "application/json") << k.comment;
  }
}

}  // namespace
}  // namespace dz::api
