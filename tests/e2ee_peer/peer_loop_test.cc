#include "e2ee_peer/peer_loop.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2ee_peer/peer_world.h"

namespace dz {
namespace {

using control::ControlEnvelope;
using test::HoldingBridge;
using test::PeerWorld;
using test::TestPhone;

constexpr std::string_view kPeerBusyMessage = "电脑正在处理上一项操作，请稍候再试。";

void run(Task<void> scenario) { test::run_task(test::shared_io_context(), std::move(scenario), std::chrono::seconds(60)); }

TEST(PeerLoop, AnswersHeartbeatsAndSnapshotsAndEndsWhenThePhoneCloses) {
  PeerWorld world;
  TestPhone phone(world);
  run([&]() -> Task<void> {
    co_await phone.start();
    std::string id = phone.send(control::Heartbeat{});
    auto ack = co_await phone.expect<control::Acknowledge>();
    EXPECT_TRUE(ack && ack->message_id == id);
    phone.send(control::Acknowledge{id});  // no reply
    phone.send(control::GetTaskSnapshot{});
    auto snapshot = co_await phone.expect<control::TaskSnapshot>();
    EXPECT_TRUE(snapshot && snapshot->tasks.empty());
    co_await phone.hang_up();
  }());
  EXPECT_EQ(phone.error_code(), "");
  EXPECT_FALSE(phone.transport().closed_by_desktop());
}

TEST(PeerLoop, PendingPhoneGetsNoPushesUntilApproved) {
  PeerWorld world;
  TestPhone phone(world);
  run([&]() -> Task<void> {
    co_await phone.start(DeviceStatus::Pending);
    phone.send(control::Heartbeat{});
    co_await phone.expect_error("device_pending_approval");
    // A task change and a failed command reach approved phones only.
    TaskSpec spec{"codex-quiet", AgentProvider::Codex, "quiet", "/tmp", std::nullopt, CodexPermissionMode::Inherit};
    auto started = co_await world.state.tasks->start_managed_task(spec, false);
    EXPECT_TRUE(started.ok());
    world.state.events->publish_event(EventKind::CommandFailed{"c", "start", "m"});
    phone.send(control::Heartbeat{});
    co_await phone.expect_error("device_pending_approval");
    phone.send(control::Heartbeat{});
    co_await phone.expect_error("device_pending_approval");

    co_await world.approve(phone.device().id);
    auto status = co_await phone.expect<control::DeviceStatusChanged>();
    EXPECT_TRUE(status && status->status == DeviceStatus::Allowed);
    world.state.events->publish_event(EventKind::CommandFailed{"c", "start", "m"});
    co_await phone.expect_error("task_command_failed", "电脑端没有完成这次任务操作，请查看任务状态或诊断信息。");
    co_await phone.hang_up();
  }());
}

TEST(PeerLoop, BusySessionQueuesThirtyTwoInOrderRefusesTheRestAndKeepsAnsweringHeartbeats) {
  PeerWorld world;
  HoldingBridge bridge({"send_text"});
  TestPhone phone(world);
  run([&]() -> Task<void> {
    co_await world.attach_bridge(bridge.spec());
    ManagedTask task = co_await world.put_task("codex-busy", TaskStatus::Running);
    co_await phone.start();
    std::string input_id = phone.send(control::TerminalInput{task.id, "aGk"});  // "hi"
    EXPECT_TRUE(co_await test::eventually([&] { return bridge.seen("send_text") == 1; }));

    std::vector<std::string> heartbeats;
    for (int i = 1; i <= 34; ++i) {
      phone.send(control::GetTaskCapabilities{"r" + std::to_string(i), task.id});
      if (i == 10 || i == 34) heartbeats.push_back(phone.send(control::Heartbeat{}));
    }
    // At once, while the reply is still held: the heartbeats' acks and two
    // refusals, in the order of the frames.
    auto ack1 = co_await phone.expect<control::Acknowledge>();
    EXPECT_TRUE(ack1 && ack1->message_id == heartbeats[0]);
    co_await phone.expect_error("peer_busy", std::string(kPeerBusyMessage));
    co_await phone.expect_error("peer_busy", std::string(kPeerBusyMessage));
    auto ack2 = co_await phone.expect<control::Acknowledge>();
    EXPECT_TRUE(ack2 && ack2->message_id == heartbeats[1]);

    bridge.release();
    auto input_ack = co_await phone.expect<control::Acknowledge>();
    EXPECT_TRUE(input_ack && input_ack->message_id == input_id);
    for (int i = 1; i <= 32; ++i) {
      auto caps = co_await phone.expect<control::TaskCapabilities>();
      if (!caps) break;
      EXPECT_EQ(caps->request_id, "r" + std::to_string(i));
    }
    co_await phone.sync();
    co_await phone.hang_up();
  }());
}

// A launch operation holds the daemon-wide launch lock while it waits for
// the bridge's session list.
TEST(PeerLoop, RevocationWhileAReplyIsHeldRefusesItPushesTheRevocationAndFreesTheLaunchLock) {
  PeerWorld world;
  HoldingBridge bridge({"list_sessions"});
  TestPhone revoked(world, "Revoked phone");
  TestPhone other(world, "Other phone");
  run([&]() -> Task<void> {
    co_await world.attach_bridge(bridge.spec());
    co_await revoked.start();
    co_await other.start();
    revoked.skip_task_pushes();
    other.skip_task_pushes();
    revoked.send(control::LaunchTask{AgentProvider::Codex, "/tmp/alpha", std::nullopt});
    EXPECT_TRUE(co_await test::eventually([&] { return bridge.seen("list_sessions") == 1; }));
    other.send(control::LaunchTask{AgentProvider::Claude, "/tmp/beta", std::nullopt});
    co_await other.sync();  // its launch now waits for the lock

    // Stored now; its announcement reaches the session only later.
    co_await world.revoke_silently(revoked.device().id);
    bridge.release();
    co_await revoked.expect_error("device_revoked");
    auto accepted = co_await other.expect<control::CommandAccepted>();
    EXPECT_TRUE(accepted && accepted->operation == "start");

    DeviceRecord record = revoked.device();
    record.status = DeviceStatus::Revoked;
    world.state.events->publish_event(EventKind::DeviceChanged{record});
    auto status = co_await revoked.expect<control::DeviceStatusChanged>();
    EXPECT_TRUE(status && status->status == DeviceStatus::Revoked);
    EXPECT_TRUE(co_await revoked.transport().closed_within(std::chrono::seconds(5)));
    co_await revoked.wait_ended();
    EXPECT_EQ(revoked.error_code(), "");
    co_await other.hang_up();
  }());
  // The refused launch created nothing; the other phone's did.
  auto tasks = test::run_task(test::shared_io_context(), world.state.tasks->store()->list_tasks());
  ASSERT_TRUE(tasks.ok());
  ASSERT_EQ(tasks->size(), 1u);
  EXPECT_EQ((*tasks)[0].spec.provider, AgentProvider::Claude);
}

// A phone that stopped reading leaves its session stuck in a send; the
// launch its operation prepared must still release the launch lock.
TEST(PeerLoop, FinishedLaunchReleasesTheLaunchLockWhileItsSessionIsStuckSending) {
  PeerWorld world;
  HoldingBridge bridge({"list_sessions"});
  TestPhone stuck(world, "Stuck phone");
  TestPhone other(world, "Other phone");
  run([&]() -> Task<void> {
    co_await world.attach_bridge(bridge.spec());
    co_await stuck.start();
    co_await other.start();
    stuck.skip_task_pushes();
    other.skip_task_pushes();
    stuck.send(control::LaunchTask{AgentProvider::Codex, "/tmp/alpha", std::nullopt});
    EXPECT_TRUE(co_await test::eventually([&] { return bridge.seen("list_sessions") == 1; }));
    other.send(control::LaunchTask{AgentProvider::Claude, "/tmp/beta", std::nullopt});
    co_await other.sync();

    stuck.transport().hold_sends(true);
    std::string heartbeat = stuck.send(control::Heartbeat{});
    EXPECT_TRUE(co_await test::eventually([&] { return stuck.transport().sends_waiting() == 1; }));
    bridge.release();
    auto accepted = co_await other.expect<control::CommandAccepted>();
    EXPECT_TRUE(accepted && accepted->operation == "start");

    stuck.transport().hold_sends(false);
    auto ack = co_await stuck.expect<control::Acknowledge>();
    EXPECT_TRUE(ack && ack->message_id == heartbeat);
    auto own = co_await stuck.expect<control::CommandAccepted>();
    EXPECT_TRUE(own && own->operation == "start");
    co_await stuck.hang_up();
    co_await other.hang_up();
  }());
}

TEST(PeerLoop, HeartbeatsInterleavedWithLiveEventsAllOpenInOrderWithOneAcknowledgementEach) {
  PeerWorld world;
  TestPhone phone(world);
  run([&]() -> Task<void> {
    ManagedTask task = co_await world.put_task("codex-live", TaskStatus::Running);
    EXPECT_TRUE(world.state.live->update_live_screen("codex-live", "screen 0", true).ok());
    co_await phone.start();
    std::string subscribe = phone.send(control::SubscribeTerminal{task.id, 0});
    auto subscribed = co_await phone.expect<control::Acknowledge>();
    EXPECT_TRUE(subscribed && subscribed->message_id == subscribe);

    std::vector<std::string> heartbeats;
    for (int i = 1; i <= 200; ++i) {
      heartbeats.push_back(phone.send(control::Heartbeat{}));
      EXPECT_TRUE(world.state.live->update_live_screen("codex-live", "screen " + std::to_string(i), true).ok());
    }
    std::size_t acks = 0;
    std::uint64_t last_cursor = 0;
    while (acks < heartbeats.size()) {
      // phone_open fails the test for a frame out of sealing order.
      std::optional<ControlEnvelope> got = co_await phone.receive();
      if (!got) break;
      if (const auto* ack = std::get_if<control::Acknowledge>(&got->body)) {
        EXPECT_EQ(ack->message_id, heartbeats[acks]);
        ++acks;
      } else if (const auto* event = std::get_if<control::TerminalEvent>(&got->body)) {
        EXPECT_GT(event->cursor, last_cursor);
        last_cursor = event->cursor;
      } else {
        ADD_FAILURE() << "unexpected " << control::message_type_name(control::message_type(got->body));
      }
    }
    EXPECT_EQ(acks, 200u);
    co_await phone.hang_up();
  }());
}

TEST(PeerLoop, LaggedEventReceiverRereadsTheDeviceAndClosesARevokedSession) {
  PeerWorld world(16);
  TestPhone phone(world);
  run([&]() -> Task<void> {
    co_await phone.start();
    // Keep the loop busy in a send while the bus overflows.
    phone.transport().hold_sends(true);
    phone.send(control::Heartbeat{});
    EXPECT_TRUE(co_await test::eventually([&] { return phone.transport().sends_waiting() == 1; }));
    co_await world.revoke_silently(phone.device().id);
    for (int i = 0; i < 100; ++i) world.state.events->publish_event(EventKind::ServiceReady{});
    phone.transport().hold_sends(false);
    co_await phone.expect<control::Acknowledge>();
    auto status = co_await phone.expect<control::DeviceStatusChanged>();
    EXPECT_TRUE(status && status->status == DeviceStatus::Revoked);
    EXPECT_TRUE(co_await phone.transport().closed_within(std::chrono::seconds(5)));
    co_await phone.wait_ended();
  }());
  EXPECT_EQ(phone.error_code(), "");
}

// Admission subscribes before it reads the record: a revocation published
// in between is waiting when the loop starts.
TEST(PeerLoop, RevocationPublishedDuringAdmissionIsSeen) {
  PeerWorld world;
  TestPhone phone(world);
  run([&]() -> Task<void> {
    const DeviceRecord fresh = TestPhone::record_for(phone.peer());
    DeviceRecord record = co_await world.register_device(fresh);
    record = co_await world.approve(record.id);
    EventReceiver events = world.state.events->subscribe_events();
    co_await world.revoke(record.id);
    phone.start_with(record, std::move(events));  // the record as admission read it
    auto status = co_await phone.expect<control::DeviceStatusChanged>();
    EXPECT_TRUE(status && status->status == DeviceStatus::Revoked);
    EXPECT_TRUE(co_await phone.transport().closed_within(std::chrono::seconds(5)));
    co_await phone.wait_ended();
  }());
}

TEST(PeerLoop, DeletedDeviceIsDisconnectedWithoutAMessage) {
  PeerWorld world;
  TestPhone phone(world);
  run([&]() -> Task<void> {
    co_await phone.start();
    co_await world.revoke_silently(phone.device().id);
    co_await world.remove(phone.device().id);
    EXPECT_TRUE(co_await phone.transport().closed_within(std::chrono::seconds(5)));
    co_await phone.wait_ended();
  }());
  EXPECT_TRUE(phone.transport().sent().empty());
  EXPECT_EQ(phone.error_code(), "");
}

TEST(PeerLoop, FrameThatDoesNotOpenEndsTheSession) {
  PeerWorld world;
  TestPhone phone(world);
  run([&]() -> Task<void> {
    co_await phone.start();
    phone.transport().push_frame(test::Bytes(64, 0x41));
    co_await phone.wait_ended();
  }());
  EXPECT_EQ(phone.error_code(), "secure_session_failed");
  EXPECT_TRUE(phone.transport().sent().empty());
}

}  // namespace
}  // namespace dz
