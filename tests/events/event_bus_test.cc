/*
 * Exercises the event bus from the publisher's and the reader's side: publishing gives an event
 * the next sequence number and the current clock time, stores it in a bounded ring and hands it to
 * the receivers. Tests that check times put a FixedClock in scope before they publish, so the
 * stamp is a known number. Copies of a bus share one sequence, one ring and one set of receivers.
 * The last test pins the JSON text of published events byte for byte.
 */
#include "events/event_bus.h"

#include <gtest/gtest.h>

#include "storage/storage_test_util.h"

namespace dz {
namespace {

std::vector<std::uint64_t> sequences(const std::vector<EventPtr>& events) {
  std::vector<std::uint64_t> out;
  for (const EventPtr& e : events) out.push_back(e->sequence);
  return out;
}

TEST(EventBusTest, CapacityIsAtLeastSixteen) {
  // Requests below 16 are raised to 16, while 600 stays 600: the reported capacity is not rounded
  // up to a power of two.
  const std::pair<std::size_t, std::size_t> cases[] = {{0, 16}, {10, 16}, {16, 16}, {512, 512}, {600, 600}};
  for (auto [requested, want] : cases) EXPECT_EQ(EventBus(requested).capacity(), want) << requested;
}

TEST(EventBusTest, RingKeepsTheNewestCapacityEvents) {
  test::FixedClock clock(1234);
  EventBus bus(512);
  EXPECT_TRUE(bus.recent_events(0).empty());
  EXPECT_TRUE(bus.recent_events(10).empty());
  for (int i = 0; i < 513; ++i) bus.publish_event(EventKind::ServiceReady{});

  // With 513 events in 512 places, a limit of 600 is cut to what is stored: sequences 2 to 513,
  // oldest first.
  auto all = bus.recent_events(600);
  ASSERT_EQ(all.size(), 512u);
  EXPECT_EQ(all.front()->sequence, 2u);  // the 513th event pushed out the first
  EXPECT_EQ(all.back()->sequence, 513u);
  EXPECT_EQ(all.back()->emitted_at_ms, 1234);
  // A limit of 0 still yields the newest event once there is one; on the empty bus above the same
  // call yielded nothing.
  EXPECT_EQ(sequences(bus.recent_events(0)), (std::vector<std::uint64_t>{513}));
  EXPECT_EQ(sequences(bus.recent_events(3)), (std::vector<std::uint64_t>{511, 512, 513}));
}

TEST(EventBusTest, SubscriberStartsAfterTheEventsAlreadyPublished) {
  EventBus bus(16);
  for (int i = 0; i < 5; ++i) bus.publish_event(EventKind::DeviceDeleted{"d" + std::to_string(i)});
  EXPECT_EQ(bus.subscriber_count(), 0u);  // publishing without subscribers still stores and counts
  EventReceiver rx = bus.subscribe_events();
  EventPtr sixth = bus.publish_event(EventKind::ServiceReady{});
  EXPECT_EQ(sixth->sequence, 6u);
  auto got = test::run(rx.recv());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, sixth);  // the very event, shared rather than copied
}

TEST(EventBusTest, CopiesShareSequenceRingAndSubscribers) {
  EventBus bus(16);
  EventReceiver rx = bus.subscribe_events();
  EventBus copy = bus;
  bus.publish_event(EventKind::ServiceReady{});
  copy.publish_event(EventKind::ServiceReady{});
  EXPECT_EQ(sequences(bus.recent_events(16)), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(sequences(copy.recent_events(16)), (std::vector<std::uint64_t>{1, 2}));
  // The receiver was made from the original bus, yet it also gets the event published through the
  // copy, in sequence order.
  for (std::uint64_t want : {1u, 2u}) {
    auto r = rx.try_recv();
    ASSERT_TRUE(r && r->ok());
    EXPECT_EQ((**r)->sequence, want);
  }
}

TEST(EventBusTest, EventsAreWrittenAsByteExactJson) {
  DeviceRecord device{"d1", "Pixel", "AAAA-BBBB-CCCC-DDDD-EEEE", std::nullopt, DeviceStatus::Pending, 10, 11};
  ManagedTask task;
  task.id = "t1";
  task.spec.session = "codex-demo";
  task.spec.project_name = "demo";
  task.spec.working_directory = "/home/u/demo";
  task.status = TaskStatus::Running;
  task.created_at_ms = 5;
  task.updated_at_ms = 6;

  struct Case {
    EventKind kind;
    std::string kind_json;
  };
  // The missing public key must appear as null rather than be left out.
  const std::string device_json =
      R"({"id":"d1","name":"Pixel","fingerprint":"AAAA-BBBB-CCCC-DDDD-EEEE","publicKeyBase64":null,)"
      R"("status":"pending","createdAtMs":10,"updatedAtMs":11})";
  Case cases[] = {
      {EventKind::ServiceReady{}, R"({"type":"service_ready"})"},
      {EventKind::DevicePending{device}, R"({"type":"device_pending","data":)" + device_json + "}"},
      {EventKind::DeviceChanged{device}, R"({"type":"device_changed","data":)" + device_json + "}"},
      {EventKind::DeviceDeleted{"d1"}, R"({"type":"device_deleted","data":{"id":"d1"}})"},
      {EventKind::TaskChanged{task}, R"({"type":"task_changed","data":)" + managed_task_to_json(task) + "}"},
      {EventKind::CommandFailed{"c1", "start", "任务启动失败: \"x\""},
       R"({"type":"command_failed","data":{"command_id":"c1","operation":"start","message":"任务启动失败: \"x\""}})"},
  };
  test::FixedClock clock(1700000000123);
  EventBus bus(16);
  std::uint64_t sequence = 0;
  for (Case& c : cases) {
    // The move empties only the kind; the expected text beside it is still needed below. The
    // sequence is raised before it is printed, so the first event must carry 1.
    EventPtr e = bus.publish_event(std::move(c.kind));
    EXPECT_EQ(desktop_event_to_json(*e), R"({"sequence":)" + std::to_string(++sequence) +
                                             R"(,"emittedAtMs":1700000000123,"kind":)" + c.kind_json + "}");
  }
}

}  // namespace
}  // namespace dz
