/*
 * Runs device commands against a registry backed by an SQLite file and checks which events reach
 * the bus. The fixture subscribes while its members are built, before SetUp creates the registry,
 * so no event is missed. Tests send commands through save(), then call drain(), which empties the
 * receiver's queue into short strings. Accepted commands must yield their events in order, refused
 * ones none.
 */
#include "devices/device_registry.h"

#include <gtest/gtest.h>

#include "storage/storage_test_util.h"
#include "test_support/test_support.h"

namespace dz {
namespace {

using test::run;

class DeviceRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = SqliteDeviceStore::open(dir_.path() / "tavrin.db");
    ASSERT_TRUE(store.ok());
    registry_.emplace(std::make_shared<SqliteDeviceStore>(std::move(*store)), bus_);
  }

  Result<DeviceCommandOutcome, DeviceRegistryError> save(DeviceCommand c) {
    return run(registry_->save_device_record(std::move(c)));
  }
  /// Every event published since the last call, as "type:id:status".
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    while (auto r = rx_.try_recv()) {
      EXPECT_TRUE(r->ok());
      const DesktopEvent& e = ***r;
      std::string line(e.kind.wire_name());
      // A pending or changed event carries the device, so its status is added; a deletion carries
      // just the id, giving "device_deleted:d1". An event of another kind would appear as its bare
      // wire name.
      if (auto* p = std::get_if<EventKind::DevicePending>(&e.kind.value)) {
        line += ":" + p->device.id + ":" + std::string(wire_name(p->device.status));
      } else if (auto* c = std::get_if<EventKind::DeviceChanged>(&e.kind.value)) {
        line += ":" + c->device.id + ":" + std::string(wire_name(c->device.status));
      } else if (auto* d = std::get_if<EventKind::DeviceDeleted>(&e.kind.value)) {
        line += ":" + d->id;
      }
      out.push_back(line);
    }
    return out;
  }

  // Members are destroyed in reverse order: the registry goes before the bus it uses, and the
  // directory holding the database goes last.
  test::ScopedTempDir dir_;
  EventBus bus_{16};
  EventReceiver rx_ = bus_.subscribe_events();
  std::optional<DeviceRegistry> registry_;
  DeviceRecord phone_{"d1", "Pixel", "FP-1", "key-1", DeviceStatus::Pending, 1, 1};
};

using Events = std::vector<std::string>;

TEST_F(DeviceRegistryTest, EachCommittedCommandPublishesItsEvent) {
  ASSERT_TRUE(save(DeviceCommand::Register{phone_}).ok());
  EXPECT_EQ(drain(), Events{"device_pending:d1:pending"});

  ASSERT_TRUE(save(DeviceCommand::Approve{"d1", true}).ok());
  EXPECT_EQ(drain(), Events{"device_changed:d1:allowed"});

  // The same phone again: device_pending once more, with the stored record.
  auto again = save(DeviceCommand::Register{phone_});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(drain(), Events{"device_pending:d1:allowed"});

  ASSERT_TRUE(save(DeviceCommand::Approve{"d1", false}).ok());
  EXPECT_EQ(drain(), Events{"device_changed:d1:revoked"});
  ASSERT_TRUE(save(DeviceCommand::Revoke{"d1", false}).ok());
  EXPECT_EQ(drain(), Events{"device_changed:d1:allowed"});
  ASSERT_TRUE(save(DeviceCommand::Revoke{"d1", true}).ok());
  auto deleted = save(DeviceCommand::Delete{"d1"});
  ASSERT_TRUE(deleted.ok());
  EXPECT_TRUE(deleted->devices.empty());
  // The extra parentheses keep the preprocessor from splitting the macro arguments at the comma
  // inside the braces.
  EXPECT_EQ(drain(), (Events{"device_changed:d1:revoked", "device_deleted:d1"}));
}

TEST_F(DeviceRegistryTest, FailedCommandLeavesTheBusUntouched) {
  ASSERT_TRUE(save(DeviceCommand::Register{phone_}).ok());
  ASSERT_TRUE(save(DeviceCommand::Approve{"d1", true}).ok());
  // Discards the two setup events, so the final drain() can show only what the refused commands
  // published.
  drain();
  std::uint64_t last = bus_.recent_events(1).back()->sequence;

  DeviceRecord other_key = phone_;
  other_key.public_key_base64 = "key-2";
  struct Case {
    DeviceCommand command;
    DeviceRegistryError want;
  };
  // Each refusal depends on the setup: d1 is allowed, not revoked; no device is called "nope"; and
  // other_key repeats fingerprint FP-1 with a different key.
  Case cases[] = {
      {DeviceCommand::Delete{"d1"}, DeviceRegistryError::device_not_revoked()},
      {DeviceCommand::Approve{"nope", true}, DeviceRegistryError::not_found()},
      {DeviceCommand::Register{other_key}, DeviceRegistryError::duplicate_fingerprint()},
  };
  for (Case& c : cases) {
    auto r = save(std::move(c.command));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.want);
  }
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(bus_.recent_events(1).back()->sequence, last);
}

}  // namespace
}  // namespace dz
