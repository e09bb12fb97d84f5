/*
 * Checks the JSON that clients get when they ask for the device list, and the HTTP errors that
 * device registry failures turn into. Two tests go through a test world: one reads an untouched
 * list, the other changes it with registry commands under a fixed clock and reads it back. The
 * other two call the view builder, the writer and the error mapping directly. Bodies are compared
 * as whole strings, so key order, number form and timestamp form all count as part of the
 * contract.
 */
#include "api/device_api.h"

#include <gtest/gtest.h>

#include "api/api_test_world.h"

namespace dz::api {
namespace {

// Fills the fields by position, so a change to their order in DeviceRecord needs one here too. The
// two trailing 1s are not what the list reports: a record registered through the world shows the
// clock's time as updatedAtMs.
DeviceRecord phone(const std::string& id, const std::string& fingerprint) {
  return {id, "Phone " + id, fingerprint, std::nullopt, DeviceStatus::Pending, 1, 1};
}

TEST(DeviceList, EmptyView) {
  // Declared before the world, so the fixed time is set before the world is built and outlasts it;
  // serverTimeMs is then exactly 42.
  test::FixedClock clock(42);
  test::ApiWorld world;
  auto c = world.client();
  auto r = c->request("GET", "/api/devices");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body,
            R"({"ok":true,"policy":{"enforcePublicDevices":true},"devices":[],)"
            R"("counts":{"total":0,"allowed":0,"pending":0,"revoked":0},"serverTimeMs":42})");
  EXPECT_EQ(c->request("GET", "/api/devices/").status, 404u);
}

TEST(DeviceList, StatusesTimesAndOrder) {
  test::FixedClock clock(1'700'000'000'000);
  test::ApiWorld world;
  world.device(DeviceCommand::Register{phone("b", "FP-B")});  // stays pending, updated at ...000
  world.device(DeviceCommand::Register{phone("a", "FP-A")});  // same millisecond: ordered by id
  clock.set(1'700'000'001'001);
  world.device(DeviceCommand::Register{phone("c", "FP-C")});
  world.device(DeviceCommand::Approve{"c", true});  // allowed at 1 ms past a second
  clock.set(1'700'000'002'500);
  world.device(DeviceCommand::Register{phone("d", "FP-D")});
  world.device(DeviceCommand::Revoke{"d", true});
  clock.set(1'700'000'003'000);
  world.device(DeviceCommand::Register{phone("e", "FP-E")});
  world.device(DeviceCommand::Revoke{"e", true});
  world.device(DeviceCommand::Revoke{"e", false});  // restored: approvedAt now, revokedAt null
  auto r = world.client()->request("GET", "/api/devices");
  EXPECT_EQ(r.status, 200u);
  // The latest change comes first: e, d, c, then a before b, which tie on time although b was
  // registered first. Fractions of a second lose their trailing zeros: 1'700'000'002'500 ms ends
  // in 22.5Z, while a whole second has no fraction at all.
  EXPECT_EQ(r.body,
            R"({"ok":true,"policy":{"enforcePublicDevices":true},"devices":[)"
            R"({"id":"e","name":"Phone e","fingerprint":"FP-E","trusted":true,"pending":false,)"
            R"("approvedAt":"2023-11-14T22:13:23Z","revokedAt":null,"updatedAtMs":1700000003000},)"
            R"({"id":"d","name":"Phone d","fingerprint":"FP-D","trusted":false,"pending":false,)"
            R"("approvedAt":null,"revokedAt":"2023-11-14T22:13:22.5Z","updatedAtMs":1700000002500},)"
            R"({"id":"c","name":"Phone c","fingerprint":"FP-C","trusted":true,"pending":false,)"
            R"("approvedAt":"2023-11-14T22:13:21.001Z","revokedAt":null,"updatedAtMs":1700000001001},)"
            R"({"id":"a","name":"Phone a","fingerprint":"FP-A","trusted":false,"pending":true,)"
            R"("approvedAt":null,"revokedAt":null,"updatedAtMs":1700000000000},)"
            R"({"id":"b","name":"Phone b","fingerprint":"FP-B","trusted":false,"pending":true,)"
            R"("approvedAt":null,"revokedAt":null,"updatedAtMs":1700000000000}],)"
            R"("counts":{"total":5,"allowed":2,"pending":2,"revoked":1},"serverTimeMs":1700000003000})");
}

TEST(DeviceList, ValueFormSortsEveryObject) {
  // The last number is one millisecond before the start of year 0 (-62167219200000 ms). It must
  // reach updatedAtMs unchanged, while revokedAt reads as the epoch.
  std::vector<DeviceRecord> records = {{"x", "N", "F", "key", DeviceStatus::Revoked, 0, -62167219200001}};
  DeviceListView view = build_device_list_view(records);
  std::string out;
  {
    json::Writer w(out, json::Writer::Keys::Sorted);
    write_device_list_view(view, w);
  }
  // No fixed clock here, so the expected time is taken from the view itself.
  EXPECT_EQ(out, R"({"counts":{"allowed":0,"pending":0,"revoked":1,"total":1},"devices":[{"approvedAt":null,)"
                 R"("fingerprint":"F","id":"x","name":"N","pending":false,"revokedAt":"1970-01-01T00:00:00Z",)"
                 R"("trusted":false,"updatedAtMs":-62167219200001}],"ok":true,)"
                 R"("policy":{"enforcePublicDevices":true},"serverTimeMs":)" +
                     std::to_string(view.server_time_ms) + "}");
}

TEST(DeviceList, ErrorTable) {
  struct Row {
    DeviceRegistryError error;
    std::uint16_t status;
    std::string_view code;
    std::string message;
  };
  const Row rows[] = {
      {DeviceRegistryError::not_found(), 404, "device_not_found", "device not found"},
      {DeviceRegistryError::device_not_revoked(), 409, "device_not_revoked",
       "only a revoked device record can be deleted"},
      {DeviceRegistryError::duplicate_fingerprint(), 409, "duplicate_fingerprint",
       "device fingerprint already belongs to another device"},
      {DeviceRegistryError::persistence("disk full"), 500, "device_persistence_failed",
       "device persistence failed: disk full"},
  };
  for (const Row& row : rows) {
    ApiError e = device_error_to_api_error(row.error);
    EXPECT_EQ(e.status, row.status) << row.code;
    EXPECT_EQ(e.code, row.code);
    EXPECT_EQ(e.message, row.message);
  }
  // An error body has its keys sorted, unlike the list's reply, which starts with ok.
  HttpResponse r = write_device_list_response(fail(device_error_to_api_error(DeviceRegistryError::not_found())));
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(r.body, R"({"error":"device_not_found","message":"device not found","ok":false})");
}

}  // namespace
}  // namespace dz::api
